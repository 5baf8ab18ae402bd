#include "tool_run.h"
#include "win_args.h"

#include <gtest/gtest.h>

#include <string>

TEST(Append, BuildsTheLineWholeOrNotAtAll) {
    std::string line = "velquint-runner-kill";
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, "j 1"), Appended::kWhole);
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, ""), Appended::kWhole);
    EXPECT_EQ(line, "velquint-runner-kill \"j 1\" \"\"");
    const std::string built = line;

    // Past the length rule, or past the line's capacity - 1: refused, the line untouched.
    const std::string too_long(kArgKeptLimit + 1, 'a');
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, too_long.c_str()), Appended::kArgumentTooLong);
    std::string quotes(kArgKeptLimit / 2, '"');
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, quotes.c_str()),
              Appended::kLineFull); // fits the rule
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, (quotes + "a").c_str()),
              Appended::kArgumentTooLong);
    EXPECT_EQ(line, built);

    // Exactly capacity - 1 units fit; one more does not.
    const std::size_t room = kJumpKillLineCapacity - 1 - built.size() - 3; // blank and quotes
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, std::string(room + 1, 'b').c_str()),
              Appended::kLineFull);
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, std::string(room, 'b').c_str()),
              Appended::kWhole);
    EXPECT_EQ(line.size(), kJumpKillLineCapacity - 1);
    const auto args = split_command_line(line);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[3], std::string(room, 'b'));
}

TEST(Append, KeepsRoomForTheTail) {
    const std::string start = "velquint-runner-kill";
    const std::string tail = " \"--output-json\"";
    const std::size_t room = kJumpKillLineCapacity - 1 - start.size() - 3 - tail.size();
    std::string line = start;
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, std::string(room + 1, 'i').c_str(), tail),
              Appended::kLineFull);
    EXPECT_EQ(line, start);
    EXPECT_EQ(nv_append(line, kJumpKillLineCapacity, std::string(room, 'i').c_str(), tail),
              Appended::kWhole);
    EXPECT_EQ((line + tail).size(), kJumpKillLineCapacity - 1);
}

// Lines are counted in the unit the tool is started with: bytes on POSIX, UTF-16 units on
// Windows, where a CJK character takes three bytes but one unit, and one beyond U+FFFF two.
TEST(Units, CountBytesOrUtf16Units) {
    const std::string cjk = "\xe4\xb8\x80";       // U+4E00
    const std::string emoji = "\xf0\x9f\x98\x80"; // U+1F600
    const std::string lone = "\xed\xa0\x80";      // an unpaired surrogate, as WTF-8
    EXPECT_EQ(length_in_units(cjk + emoji + lone + "a", LengthUnit::kByte), 11u);
    EXPECT_EQ(length_in_units(cjk + emoji + lone + "a", LengthUnit::kUtf16), 5u);
    EXPECT_STREQ(unit_name(LengthUnit::kByte), "bytes");
    EXPECT_STREQ(unit_name(LengthUnit::kUtf16), "UTF-16 units");
}
