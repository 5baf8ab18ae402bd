/*
 * Checks find_tail_start, which finds where a file's last lines begin by reading backwards in
 * fixed-size blocks through a reader callback, within a window that tail_window_start fixes. Each
 * result is compared against reference_start, a walk over the whole window held in one string.
 * Memory and read_memory give the search a file kept in memory, and tail_start joins the window, a
 * scratch buffer and a block size into one call.
 */
#include "job_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

struct Memory {
    std::string text;
};

// Copies up to size bytes from offset and returns the count, which falls short near the end of the
// text and is 0 at or past it; the last test relies on that short count.
int64_t read_memory(void* context, int64_t offset, char* buffer, std::size_t size) {
    const auto& text = static_cast<Memory*>(context)->text;
    if (offset >= static_cast<int64_t>(text.size()))
        return 0;
    const std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
    std::memcpy(buffer, text.data() + offset, n);
    return static_cast<int64_t>(n);
}

// The walk as it reads when the whole window is in memory: backwards, counting newlines.
int64_t reference_start(const std::string& text, int64_t window_start, int64_t lines) {
    int64_t seen = 0;
    for (int64_t i = static_cast<int64_t>(text.size()) - 1; i >= window_start; --i) {
        // The last line's own newline is counted first, so N lines need N + 1 newlines: in
        // "a\nb\nc\n" with 2 lines, the third newline back is at index 1, giving start 2.
        if (text[i] == '\n' && ++seen == lines + 1)
            return i + 1;
    }
    // With fewer newlines than that in the window, everything from the window start is kept.
    return window_start;
}

// A small block forces the search across many block edges before it finds its newline.
int64_t tail_start(Memory& m, int32_t lines, std::size_t block) {
    std::vector<char> buffer(block);
    const int64_t size = static_cast<int64_t>(m.text.size());
    return find_tail_start(read_memory, &m, tail_window_start(size, lines), size, lines,
                           buffer.data(), block);
}

std::string tail(const std::string& text, int32_t lines) {
    Memory m{text};
    return text.substr(static_cast<std::size_t>(tail_start(m, lines, 7)));
}

} // namespace

// These figures fit a window of 400 bytes per asked line, floored at zero: 1000 - 400 = 600, and
// 2^40 less 400 * INT32_MAX, a product that needs 64 bits.
TEST(Tail, WindowStart) {
    EXPECT_EQ(tail_window_start(1000, 1), 600);
    EXPECT_EQ(tail_window_start(400, 1), 0);
    EXPECT_EQ(tail_window_start(0, 200), 0);
    EXPECT_EQ(tail_window_start(int64_t{1} << 40, INT32_MAX), (int64_t{1} << 40) - 858993458800);
    EXPECT_EQ(tail_window_start(5, INT32_MAX), 0);
}

TEST(Tail, LinesAsTheLogCommandPrintsThem) {
    EXPECT_EQ(tail("a\nb\nc\n", 2), "b\nc\n");
    EXPECT_EQ(tail("a\nb\nc", 2), "a\nb\nc"); // unfinished last line and two before it
    EXPECT_EQ(tail("a\nb\n", 5), "a\nb\n");   // fewer lines than asked: all of it
    EXPECT_EQ(tail("\n\n\n", 1), "\n");
    EXPECT_EQ(tail("", 3), "");
}

TEST(Tail, WindowStartingWithNewlineHoldingExactlyNMore) {
    // Two lines: an 800-byte window whose first byte is a newline, then exactly two more.
    const std::string a(398, 'x'), b(399, 'y');
    Memory m{"qqq\n" + a + "\n" + b + "\n"};
    ASSERT_EQ(tail_window_start(static_cast<int64_t>(m.text.size()), 2), 3);
    // The window's first byte, at index 3, is the third newline from the end and still counts, so
    // the start is 4, just after it.
    EXPECT_EQ(m.text.substr(static_cast<std::size_t>(tail_start(m, 2, 64))), a + "\n" + b + "\n");
}

TEST(Tail, LongLinesLeaveFewerLinesCutAtTheWindow) {
    const std::string text = std::string(1000, 'a') + "\n" + std::string(1000, 'b') + "\n";
    Memory m{text};
    const int64_t start = tail_start(m, 2, 128);
    // The 800-byte window holds only one newline, so the start is the window's own, partway
    // through the b line.
    EXPECT_EQ(start, static_cast<int64_t>(text.size()) - 800);
    EXPECT_EQ(text.substr(start), std::string(799, 'b') + "\n");
}

TEST(Tail, MatchesTheWholeWindowWalkForAnyBlockSize) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Memory m;
        const int length = static_cast<int>(rng() % 3000);
        for (int i = 0; i < length; ++i)
            m.text += rng() % 5 == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
        const int32_t lines = 1 + static_cast<int32_t>(rng() % 12);
        // Blocks of 1 to 600 bytes put line ends before, on and after block edges.
        const std::size_t block = 1 + rng() % 600;
        const int64_t size = static_cast<int64_t>(m.text.size());
        ASSERT_EQ(tail_start(m, lines, block),
                  reference_start(m.text, tail_window_start(size, lines), lines))
            << "round " << round;
    }
}

TEST(Tail, ShortReadIsReported) {
    Memory m{"a\nb\nc\n"};
    // With offset 0 and a claimed size of 100 over six bytes, the reader returns fewer bytes than
    // asked, and the search answers -1.
    std::vector<char> buffer(4);
    // Claim a larger file than there is: the read comes back short.
    EXPECT_EQ(find_tail_start(read_memory, &m, 0, 100, 1, buffer.data(), buffer.size()), -1);
}
