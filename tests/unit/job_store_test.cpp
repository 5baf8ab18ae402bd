/*
 * Checks how the native store finds its home and records from the environment. nv_root takes a
 * nonempty VQ_RUNNER_HOME, else a set LOCALAPPDATA (even an empty one), else a nonempty HOME, else
 * a relative default. nv_find looks a job id up under that home's jobs folders and returns a
 * states entry along with the path. native_enabled weighs PIPELINE_BACKEND against whether that
 * home exists. The Environment fixture gives each test a fresh temp folder as cwd, so relative
 * homes land there.
 */
#include "job_store.h"
#include "native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A null value unsets the variable rather than setting it empty; the cases rely on this, as an
// empty LOCALAPPDATA still wins while an absent one falls through to HOME.
void set(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Runs each case with the variables as given, in a fresh temp folder as cwd; HOME is put back.
class Environment : public ::testing::Test {
  protected:
    // The folder name carries the pid and the test name, so concurrent runs and tests never share
    // one.
    void SetUp() override {
        if (const char* user = std::getenv("HOME"))
            old_home_ = user;
        folder_ = fs::temp_directory_path() /
                  ("vq-unit-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        old_cwd_ = fs::current_path();
        fs::current_path(folder_);
    }
    // cwd is put back before the folder is removed, since until then it is the current folder.
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(folder_);
        for (const char* name : {"VQ_RUNNER_HOME", "LOCALAPPDATA", "PIPELINE_BACKEND"})
            unsetenv(name);
        set("HOME", old_home_ ? old_home_->c_str() : nullptr);
    }
    fs::path folder_;
    fs::path old_cwd_;
    // Empty when HOME was unset, so TearDown unsets it again rather than leaving it empty.
    std::optional<std::string> old_home_;
};

} // namespace

TEST_F(Environment, RunnerHomeTable) {
    std::string home;
    const std::string long_home(1100, 'h');
    const struct {
        const char* runner_home;
        const char* localappdata;
        const char* user_home;
        std::string expected;
    } cases[] = {
        {"D:/store", "C:\\Data", "/home/u", "D:/store"},
        {"D:/store/", nullptr, "/home/u", "D:/store/"},
        {"", "C:\\Data", "/home/u", "C:\\Data\\velquint\\runner"},
        {nullptr, "C:\\Data", "/home/u", "C:\\Data\\velquint\\runner"},
        {nullptr, "", "/home/u", "\\velquint\\runner"},
        {long_home.c_str(), nullptr, "/home/u", long_home}, // whole: a cut home is another store
        // Neither variable set: the user's home, so that the store does not move with the
        // current folder; without one (or with an empty one), the literal rule.
        {"", nullptr, "/home/u", "/home/u/.velquint/runner"},
        {nullptr, nullptr, "/home/u/", "/home/u//.velquint/runner"},
        {nullptr, nullptr, "/home/my u", "/home/my u/.velquint/runner"},
        {"", nullptr, nullptr, ".\\velquint\\runner"},
        {nullptr, nullptr, "", ".\\velquint\\runner"},
    };
    // Every case sets all three variables, so nothing leaks from the case before. /home/u/ keeps
    // its slash and yields a double one, so the home is joined as given.
    for (const auto& c : cases) {
        set("VQ_RUNNER_HOME", c.runner_home);
        set("LOCALAPPDATA", c.localappdata);
        set("HOME", c.user_home);
        nv_root(home);
        EXPECT_EQ(home, c.expected) << (c.user_home ? c.user_home : "-");
    }
}

TEST_F(Environment, FindLeavesThePathQueriedOrNothing) {
    set("VQ_RUNNER_HOME", "store");
    // Starts as junk to show that a miss empties the path.
    std::string path = "junk";
    EXPECT_EQ(nv_find("j1", path), nullptr);
    EXPECT_EQ(path, "");

    // The home is the relative "store", so the record and the reported path are both relative to
    // the fixture's folder.
    fs::create_directories("store/jobs/running");
    std::ofstream("store/jobs/running/j1.json") << "{}";
    const char* state = nv_find("j1", path);
    EXPECT_EQ(state, states[1]); // the table's own entry, not a copy
    EXPECT_EQ(path, "store/jobs/running/j1.json");

    path = "junk";
    // An id with a folder step is not found, though its path would reach j1, and path is emptied
    // again.
    EXPECT_EQ(nv_find("x/../j1", path), nullptr);
    EXPECT_EQ(path, "");
}

TEST_F(Environment, LongRecordPathIsUsedWholeOrNotFound) {
    std::string path;
    set("VQ_RUNNER_HOME", "s");
    const std::string id(3000, 'i'); // longer than the system takes: simply not found
    EXPECT_EQ(nv_find(id.c_str(), path), nullptr);
    EXPECT_EQ(path, "");

    // A home of over 1023 characters and a record path of over 2047 are found where they are.
    std::string home = "h";
    for (int i = 0; i < 10; ++i)
        home += "/" + std::string(200, static_cast<char>('a' + i)); // no name over 255
    // The home is 1 + 10 × 201 = 2011 characters and the record path 2011 + 11 + 200 + 5 = 2227,
    // so both limits are passed while each name stays within 255.
    const std::string job(200, 'j');
    fs::create_directories(home + "/jobs/done");
    std::ofstream(home + "/jobs/done/" + job + ".json") << "{}";
    set("VQ_RUNNER_HOME", home.c_str());
    EXPECT_EQ(nv_find(job.c_str(), path), states[2]);
    EXPECT_EQ(path, home + "/jobs/done/" + job + ".json");
}

// Where backslash is no separator, each such path is one name, the one the LOCALAPPDATA rule
// builds from "la" or "file" in cwd; "file" and "filed" put a file where the home folder belongs.
TEST_F(Environment, BackendProbe) {
    fs::create_directories("la\\velquint\\runner");
    std::ofstream("file\\velquint\\runner") << "x";
    fs::create_directories("user/.velquint/runner");
    fs::create_directories("plain");
    fs::create_directories("filed/.velquint");
    std::ofstream("filed/.velquint/runner") << "x";
    const std::string user = (folder_ / "user").string();
    const std::string plain = (folder_ / "plain").string();
    const std::string filed = (folder_ / "filed").string();
    const struct {
        const char* backend;
        const char* runner_home;
        const char* localappdata;
        const char* user_home;
        int expected;
    } cases[] = {
        {"http", "/somewhere", nullptr, nullptr, 0},
        {"native", nullptr, "missing", nullptr, 1},
        {"HTTP", "/does/not/exist", nullptr, nullptr, 1},
        {"", nullptr, "missing", nullptr, 0},
        {nullptr, "/does/not/exist", nullptr, nullptr, 1},
        {nullptr, nullptr, "la", user.c_str(), 1},
        {nullptr, "", "la", nullptr, 1},
        {nullptr, nullptr, "file", user.c_str(), 0},
        {nullptr, nullptr, "missing", user.c_str(), 0},
        {nullptr, nullptr, nullptr, nullptr, 0},
        // Neither variable set: the default home is under HOME.
        {nullptr, nullptr, nullptr, user.c_str(), 1},
        {nullptr, "", nullptr, user.c_str(), 1},
        {nullptr, nullptr, nullptr, plain.c_str(), 0},
        {nullptr, nullptr, nullptr, filed.c_str(), 0},
        {"http", nullptr, nullptr, user.c_str(), 0},
    };
    // "http" gives 0 even with a home present, and "native" gives 1 with none. Any other backend
    // value, "HTTP" and empty included, falls to the probe. There a nonempty VQ_RUNNER_HOME gives
    // 1 whether it exists or not; otherwise the derived home must be an existing folder.
    for (const auto& c : cases) {
        set("PIPELINE_BACKEND", c.backend);
        set("VQ_RUNNER_HOME", c.runner_home);
        set("LOCALAPPDATA", c.localappdata);
        set("HOME", c.user_home);
        EXPECT_EQ(native_enabled(), c.expected)
            << (c.backend ? c.backend : "-") << " " << (c.runner_home ? c.runner_home : "-") << " "
            << (c.localappdata ? c.localappdata : "-") << " " << (c.user_home ? c.user_home : "-");
    }
}
