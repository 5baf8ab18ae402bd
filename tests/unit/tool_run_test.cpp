#include "tool_run.h"
#include "win_args.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Append, BuildsTheLineWholeOrNotAtAll) {
    char line[kJumpKillLineCapacity];
    std::strcpy(line, "velquint-runner-kill");
    EXPECT_EQ(nv_append(line, sizeof line, "j 1"), Appended::kWhole);
    EXPECT_EQ(nv_append(line, sizeof line, ""), Appended::kWhole);
    EXPECT_STREQ(line, "velquint-runner-kill \"j 1\" \"\"");
    const std::string built = line;

    // Past the length rule, or past the line's capacity - 1: refused, the line untouched.
    const std::string too_long(kArgKeptLimit + 1, 'a');
    EXPECT_EQ(nv_append(line, sizeof line, too_long.c_str()), Appended::kArgumentTooLong);
    std::string quotes(kArgKeptLimit / 2, '"');
    EXPECT_EQ(nv_append(line, sizeof line, quotes.c_str()), Appended::kLineFull); // fits the rule
    EXPECT_EQ(nv_append(line, sizeof line, (quotes + "a").c_str()), Appended::kArgumentTooLong);
    EXPECT_EQ(line, built);

    // Exactly capacity - 1 characters fit; one more does not.
    const std::size_t room = kJumpKillLineCapacity - 1 - built.size() - 3; // blank and quotes
    EXPECT_EQ(nv_append(line, sizeof line, std::string(room + 1, 'b').c_str()),
              Appended::kLineFull);
    EXPECT_EQ(nv_append(line, sizeof line, std::string(room, 'b').c_str()), Appended::kWhole);
    EXPECT_EQ(std::strlen(line), kJumpKillLineCapacity - 1);
    const auto args = split_command_line(line);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], std::string(room, 'b'));
}
