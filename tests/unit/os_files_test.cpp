// The contract of the runner's file calls (os.h) that the store builds on, whatever the platform
// behind them: what a failure says, what a lock refuses, and which names a change leaves.
#include "os/os.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;

namespace {

// A private folder of the test's own, opened as the store opens its home.
class OsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = fs::temp_directory_path() /
                ("vq-os-files-" + std::to_string(os::own_pid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        ASSERT_TRUE(os::make_folders(path_.string()));
        std::string why;
        folder_ = os::open_home(path_.string(), &why);
        ASSERT_NE(folder_, os::kNone) << why;
    }
    void TearDown() override {
        os::close_file(folder_);
        fs::remove_all(path_);
    }

    void write(const std::string& name, const std::string& text) {
        const os::File file = os::open_file(folder_, name, os::Open::kTruncate);
        ASSERT_NE(file, os::kNone);
        ASSERT_TRUE(os::write_all(file, text));
        os::close_file(file);
    }
    std::string read(const std::string& name) {
        std::string text;
        EXPECT_EQ(os::read_file(folder_, name, &text), 1) << name;
        return text;
    }

    fs::path path_;
    os::Folder folder_ = os::kNone;
};

TEST_F(OsFiles, FailuresSayWhatWasMissingOrTaken) {
    std::string text;
    EXPECT_EQ(os::read_file(folder_, "absent", &text), 0);
    EXPECT_FALSE(os::remove_file(folder_, "absent"));
    EXPECT_EQ(os::last_failure(), os::Failure::kAbsent);
    EXPECT_FALSE(os::file_exists(folder_, "absent"));
    EXPECT_EQ(os::open_file(folder_, "absent", os::Open::kRead), os::kNone);
    EXPECT_EQ(os::last_failure(), os::Failure::kAbsent);
    EXPECT_EQ(os::open_file(folder_, "absent", os::Open::kAppendOld), os::kNone);
    EXPECT_EQ(os::last_failure(), os::Failure::kAbsent);

    write("taken", "x");
    EXPECT_EQ(os::open_file(folder_, "taken", os::Open::kCreateNew), os::kNone);
    EXPECT_EQ(os::last_failure(), os::Failure::kExists);
    EXPECT_FALSE(os::link_file(folder_, "taken", folder_, "taken"));
    EXPECT_EQ(os::last_failure(), os::Failure::kExists);
    EXPECT_FALSE(os::last_error_text().empty());
}

// The lock is what tells a living supervisor: a try while another handle holds it says busy,
// and it is free again once that handle is closed.
TEST_F(OsFiles, ALockHeldByOneHandleIsBusyForAnother) {
    write("lock", "");
    const os::File holder = os::open_file(folder_, "lock", os::Open::kRead);
    const os::File other = os::open_file(folder_, "lock", os::Open::kReadWrite);
    ASSERT_NE(holder, os::kNone);
    ASSERT_NE(other, os::kNone);
    ASSERT_TRUE(os::lock_file(holder, false));
    EXPECT_FALSE(os::lock_file(other, false));
    EXPECT_EQ(os::last_failure(), os::Failure::kBusy);
    os::close_file(holder);
    EXPECT_TRUE(os::lock_file(other, true));
    os::unlock_file(other);
    os::close_file(other);
}

// Each way a name is given leaves exactly the names and contents the store counts on.
TEST_F(OsFiles, NamesChangeInOneStep) {
    write("a", "old");
    write("b", "new");
    if (os::exchange_files(folder_, "b", folder_, "a")) {
        EXPECT_EQ(read("a"), "new");
        EXPECT_EQ(read("b"), "old");
    } else { // a system that cannot exchange changes nothing: the caller renames
        EXPECT_EQ(read("a"), "old");
        EXPECT_EQ(read("b"), "new");
    }

    os::FileMark before;
    ASSERT_TRUE(os::file_mark(folder_, "a", &before));
    write("c", "newer");
    ASSERT_TRUE(os::rename_file(folder_, "c", folder_, "a"));
    os::FileMark after;
    ASSERT_TRUE(os::file_mark(folder_, "a", &after));
    EXPECT_FALSE(before == after);
    EXPECT_EQ(read("a"), "newer");
    EXPECT_FALSE(os::file_exists(folder_, "c"));

    ASSERT_TRUE(os::link_file(folder_, "a", folder_, "d"));
    EXPECT_EQ(read("d"), "newer");
    ASSERT_TRUE(os::remove_file(folder_, "b"));

    std::vector<std::string> names = os::folder_names(folder_);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "d"}));
    std::vector<std::string> by_number = os::folder_names_by_number(folder_);
    std::sort(by_number.begin(), by_number.end());
    EXPECT_EQ(by_number, names);
    std::vector<std::string> walked;
    os::for_each_name(folder_, [&](const char* name) { walked.emplace_back(name); });
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, names);
}

// An unnamed file, where the system has them, holds its content until it is named, once.
TEST_F(OsFiles, AnUnnamedFileIsNamedWithItsContent) {
    const os::File file = os::open_unnamed(folder_);
    if (file == os::kNone)
        GTEST_SKIP() << "no unnamed files here: the store writes named ones";
    ASSERT_TRUE(os::write_all(file, "record\n"));
    ASSERT_TRUE(os::sync_file(file));
    EXPECT_EQ(os::file_size(file), 7);
    char first = 0;
    EXPECT_EQ(os::read_at(file, 0, &first, 1), 1);
    EXPECT_EQ(first, 'r');
    EXPECT_TRUE(os::folder_names(folder_).empty());
    ASSERT_TRUE(os::name_unnamed(file, folder_, "named"));
    os::close_file(file);
    EXPECT_EQ(read("named"), "record\n");
}

// Within a checked folder, a link is never followed to a folder, nor written through.
TEST_F(OsFiles, LinksInsideTheStoreAreRefused) {
    fs::create_directory(path_ / "real");
    fs::create_directory_symlink(path_ / "real", path_ / "link");
    std::string why;
    EXPECT_EQ(os::open_folder(folder_, "link", (path_ / "link").string(), false, &why), os::kNone);
    EXPECT_NE(why.find("not a folder"), std::string::npos) << why;

    write("target", "kept");
    fs::create_symlink(path_ / "target", path_ / "file-link");
    EXPECT_EQ(os::open_file(folder_, "file-link", os::Open::kTruncate), os::kNone);
    EXPECT_EQ(read("target"), "kept");

    why.clear();
    EXPECT_EQ(os::open_folder(folder_, "absent", (path_ / "absent").string(), false, &why),
              os::kNone);
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_EQ(os::last_failure(), os::Failure::kAbsent);
    const os::Folder made = os::open_folder(folder_, "made", (path_ / "made").string(), true, &why);
    EXPECT_NE(made, os::kNone) << why;
    os::close_file(made);
}

// A folder that others may write is refused, as something may have been planted in it.
TEST_F(OsFiles, AFolderOthersMayWriteIsRefused) {
    fs::create_directory(path_ / "open");
    fs::permissions(path_ / "open", fs::perms::group_write, fs::perm_options::add);
    std::string why;
    EXPECT_EQ(os::open_folder(folder_, "open", (path_ / "open").string(), false, &why), os::kNone);
    EXPECT_NE(why.find("may be written by other users"), std::string::npos) << why;
    why.clear();
    EXPECT_EQ(os::open_home((path_ / "open").string(), &why), os::kNone);
    EXPECT_NE(why.find("may be written by other users"), std::string::npos) << why;
    why.clear();
    EXPECT_EQ(os::open_home((path_ / "absent").string(), &why), os::kNone);
    EXPECT_EQ(os::last_failure(), os::Failure::kAbsent);
}

} // namespace
