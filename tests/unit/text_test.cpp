#include "text.h"

#include <gtest/gtest.h>

TEST(ReadInt32, ReadsAsTheCLibraryDoes) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"  \t\n7", 7},
        {"+5", 5},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"--5", 0},
        {"+-5", 0},
        {" - 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", INT32_MIN},
        {"-2147483649", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
        {"0x10", 0},
        {"007", 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_int32(c.text), c.value) << '"' << c.text << '"';
}

TEST(OptionScan, FirstMatchBetweenCommandWordAndNextToLast) {
    const char* argv[] = {"prog", "--id", "--id", "a", "--id", "b", "--tail"};
    const int argc = 7;
    // Element 1 is the command word and never matches; the first match from element 2 wins,
    // and values are not stepped over.
    EXPECT_STREQ(find_option(argc, argv, "--id"), "a");
    EXPECT_EQ(find_option(argc, argv, "--tail"), nullptr); // last: no value
    EXPECT_TRUE(find_flag(argc, argv, "--tail"));          // a flag may stand last
    EXPECT_FALSE(find_flag(argc, argv, "--ID"));
    EXPECT_EQ(find_option(2, argv, "--id"), nullptr);
}

TEST(JsonText, EscapesQuotesBackslashesAndControlsOnly) {
    std::string out;
    append_json_text(out, "a\"b\\c\n\t\r\b\f\x01\x1f\x7f\xc3\xa9 ");
    EXPECT_EQ(out, "a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\x7f\xc3\xa9 ");
    std::string nul;
    append_json_text(nul, std::string_view("\0", 1));
    EXPECT_EQ(nul, "\\u0000");
}

// A surrogate came from UTF-16 (Windows) as WTF-8: a JSON escape there, strict UTF-8 kept as
// it is, and elsewhere every byte passes as the caller gave it.
TEST(JsonText, EscapesUnpairedSurrogatesWhereAsked) {
    const std::string text = "a\xed\xa0\x80"
                             "b\xed\xbf\xbf\xed\x9f\xbf\xf0\x9f\x98\x80\xed\xa0";
    std::string escaped;
    append_json_text(escaped, text, true);
    EXPECT_EQ(escaped, "a\\ud800b\\udfff\xed\x9f\xbf\xf0\x9f\x98\x80\xed\xa0");
    std::string kept;
    append_json_text(kept, text, false);
    EXPECT_EQ(kept, text);
}

TEST(SplitText, PiecesAsGetlineReadsThem) {
    using Pieces = std::vector<std::string>;
    const struct {
        const char* text;
        Pieces pieces;
    } cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"\n", {""}},
        {"\n\n", {"", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_text(c.text, '\n'), c.pieces) << c.text;
    // Fields ended by their separator, the last one too.
    EXPECT_EQ(split_text("123|RUNNING||0:0|", '|'), (Pieces{"123", "RUNNING", "", "0:0"}));
}
