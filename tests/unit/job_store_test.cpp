#include "job_store.h"
#include "native.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

void set(const char* name, const char* value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

// Runs each case with the three variables as given, in a fresh temp folder as cwd.
class Environment : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("vq-unit-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
        old_cwd_ = fs::current_path();
        fs::current_path(folder_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(folder_);
        for (const char* name : {"VQ_RUNNER_HOME", "LOCALAPPDATA", "PIPELINE_BACKEND"})
            unsetenv(name);
    }
    fs::path folder_;
    fs::path old_cwd_;
};

} // namespace

TEST_F(Environment, RunnerHomeTable) {
    std::string home;
    const std::string long_home(1100, 'h');
    const struct {
        const char* runner_home;
        const char* localappdata;
        std::string expected;
    } cases[] = {
        {"D:/store", "C:\\Data", "D:/store"},
        {"D:/store/", nullptr, "D:/store/"},
        {"", "C:\\Data", "C:\\Data\\velquint\\runner"},
        {nullptr, "C:\\Data", "C:\\Data\\velquint\\runner"},
        {nullptr, "", "\\velquint\\runner"},
        {"", nullptr, ".\\velquint\\runner"},
        {long_home.c_str(), nullptr, long_home}, // whole: a cut home is another store
    };
    for (const auto& c : cases) {
        set("VQ_RUNNER_HOME", c.runner_home);
        set("LOCALAPPDATA", c.localappdata);
        nv_root(home);
        EXPECT_EQ(home, c.expected);
    }
}

TEST_F(Environment, FindLeavesThePathQueriedOrNothing) {
    set("VQ_RUNNER_HOME", "store");
    std::string path = "junk";
    EXPECT_EQ(nv_find("j1", path), nullptr);
    EXPECT_EQ(path, "");

    fs::create_directories("store/jobs/running");
    std::ofstream("store/jobs/running/j1.json") << "{}";
    const char* state = nv_find("j1", path);
    EXPECT_EQ(state, states[1]); // the table's own entry, not a copy
    EXPECT_EQ(path, "store/jobs/running/j1.json");

    path = "junk";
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
    const std::string job(200, 'j');
    fs::create_directories(home + "/jobs/done");
    std::ofstream(home + "/jobs/done/" + job + ".json") << "{}";
    set("VQ_RUNNER_HOME", home.c_str());
    EXPECT_EQ(nv_find(job.c_str(), path), states[2]);
    EXPECT_EQ(path, home + "/jobs/done/" + job + ".json");
}

TEST_F(Environment, BackendProbe) {
    fs::create_directories("la\\velquint\\runner");
    std::ofstream("file\\velquint\\runner") << "x";
    const struct {
        const char* backend;
        const char* runner_home;
        const char* localappdata;
        int expected;
    } cases[] = {
        {"http", "/somewhere", nullptr, 0},
        {"native", nullptr, "missing", 1},
        {"HTTP", "/does/not/exist", nullptr, 1},
        {"", nullptr, "missing", 0},
        {nullptr, "/does/not/exist", nullptr, 1},
        {nullptr, nullptr, "la", 1},
        {nullptr, "", "la", 1},
        {nullptr, nullptr, "file", 0},
        {nullptr, nullptr, "missing", 0},
        {nullptr, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        set("PIPELINE_BACKEND", c.backend);
        set("VQ_RUNNER_HOME", c.runner_home);
        set("LOCALAPPDATA", c.localappdata);
        EXPECT_EQ(native_enabled(), c.expected)
            << (c.backend ? c.backend : "-") << " " << (c.runner_home ? c.runner_home : "-") << " "
            << (c.localappdata ? c.localappdata : "-");
    }
}
