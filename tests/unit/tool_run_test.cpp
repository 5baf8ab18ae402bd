#include "tool_run.h"
#include "win_args.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Append, BuildsTheLineAndCutsAtCapacityMinusOne) {
    char line[kJumpKillLineCapacity];
    std::strcpy(line, "velquint-runner-kill");
    nv_append(line, sizeof line, "j 1");
    nv_append(line, sizeof line, "");
    EXPECT_STREQ(line, "velquint-runner-kill \"j 1\" \"\"");

    const std::string big(5000, 'a');
    nv_append(line, sizeof line, big.c_str());
    EXPECT_EQ(std::strlen(line), kJumpKillLineCapacity - 1);
    nv_append(line, sizeof line, "--output-json"); // a full line takes nothing more
    EXPECT_EQ(std::strlen(line), kJumpKillLineCapacity - 1);

    // The cut line splits into what a tool would see: the long argument cut, nothing after it.
    const auto args = split_command_line(line);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], std::string(kJumpKillLineCapacity - 1 - 29 - 2, 'a'));
}
