/*
 * Checks the Windows argument convention from both sides. quote_argument writes one argument in
 * quoted form, and split_command_line reads a whole line back into arguments. round_trip joins the
 * two, so most tests require that whatever is quoted splits back unchanged. The same checks cover
 * the length rule that cuts long arguments, counted in bytes or in UTF-16 units.
 */
#include "win_args.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Prefixes the program word "tool", which the splitter reads by its own program-name rule, checks
// that it comes back first and then drops it.
std::vector<std::string> round_trip(const std::vector<std::string>& args) {
    std::string line = "tool";
    for (const auto& a : args)
        line += " " + quote_argument(a);
    auto split = split_command_line(line);
    EXPECT_EQ(split.front(), "tool");
    split.erase(split.begin());
    return split;
}

} // namespace

// Cases shown: a lone backslash stays as it is, but a run of backslashes ending at a quote, or at
// the closing quote, is doubled so that it cannot escape the quote.
TEST(WinArgs, QuotedFormsAsSpecified) {
    EXPECT_EQ(quote_argument(""), "\"\"");
    EXPECT_EQ(quote_argument("a b"), "\"a b\"");
    EXPECT_EQ(quote_argument("a\"b"), "\"a\\\"b\"");
    EXPECT_EQ(quote_argument("a\\b"), "\"a\\b\"");               // lone backslash stays single
    EXPECT_EQ(quote_argument("a\\\\\"b"), "\"a\\\\\\\\\\\"b\""); // run before a quote doubled
    EXPECT_EQ(quote_argument("a\\"), "\"a\\\\\"");               // trailing run doubled
}

TEST(WinArgs, HostileArgumentsRoundTrip) {
    // Shell and cmd metacharacters, quotes, backslash runs, line breaks and high bytes, checked
    // all on one line and then each alone.
    const std::vector<std::string> hostile = {
        "",
        " ",
        "plain",
        "two words",
        "$(touch marker)",
        "`touch marker`",
        "a; touch marker",
        "a | touch marker",
        "a & touch marker",
        "a && b",
        "> out",
        "< in",
        "%PATH%",
        "!PATH!",
        "^&^|",
        "\"",
        "\"\"",
        "\"&calc\"",
        "\\",
        "\\\\",
        "\\\"",
        "a\\\\\\\"b",
        "end\\",
        "end\\\\\\",
        "line1\nline2",
        "tab\there",
        "\r\n",
        "\x80\xff\xc3\xa9",
        "\"\t\"",
        " leading and trailing ",
    };
    EXPECT_EQ(round_trip(hostile), hostile);
    for (const auto& a : hostile)
        EXPECT_EQ(round_trip({a}), std::vector<std::string>{a}) << a;
}

TEST(WinArgs, RandomBytesRoundTrip) {
    std::mt19937 rng(20261216);
    // Bias towards the characters the convention cares about.
    const std::string special = "\\\" \t\n";
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> args(1 + rng() % 4);
        for (auto& a : args) {
            const int length = static_cast<int>(rng() % 12);
            for (int i = 0; i < length; ++i) {
                // Half the bytes come from the special set; the rest are 1 to 255, never NUL.
                a += rng() % 2 ? special[rng() % special.size()]
                               : static_cast<char>(1 + rng() % 255);
            }
        }
        ASSERT_EQ(round_trip(args), args);
    }
}

TEST(WinArgs, LengthRuleKeeps8188WithQuotesCountingTwo) {
    const std::string exact(kArgKeptLimit, 'x');
    EXPECT_EQ(round_trip({exact}), std::vector<std::string>{exact});
    EXPECT_EQ(round_trip({exact + "y"}), std::vector<std::string>{exact});
    // The limit of 8188 plus the two enclosing quotes gives 8190.
    EXPECT_EQ(quote_argument(exact).size(), 8190u);

    // 4094 quotes weigh 8188: all kept, and the form fills the 8192-byte staging area.
    const std::string quotes(4094, '"');
    // Each quote weighs two because its quoted form is backslash plus quote: 4094 quotes weigh
    // 8188, so "z" is dropped, and 2 * 4094 + 2 = 8190.
    EXPECT_EQ(quote_argument(quotes + "z").size(), 8190u);
    EXPECT_EQ(round_trip({quotes + "z"}), std::vector<std::string>{quotes});

    // A quote taken at weight 8187 is kept whole with its backslash.
    const std::string near = std::string(8187, 'x') + "\"tail";
    // The quote is taken at weight 8187 even though its two units reach 8189; the form is 8187 + 2
    // + 2 = 8191 bytes.
    EXPECT_EQ(round_trip({near}), std::vector<std::string>{std::string(8187, 'x') + "\""});
    EXPECT_EQ(quote_argument(near).size(), 8191u);

    // A backslash run cut at the limit is doubled so that it survives.
    const std::string slashes(9000, '\\');
    EXPECT_EQ(round_trip({slashes}), std::vector<std::string>{std::string(kArgKeptLimit, '\\')});
}

// Byte mode may cut inside a character, giving 8188 bytes from 2730 three-byte euros. UTF-16 mode
// counts a euro as one unit and a smile as two. 8188 euros kept is therefore 8188 * 3 bytes, and
// 4094 smiles fill 8188 units.
TEST(WinArgs, LengthRuleCountsBytesOrUtf16Units) {
    const std::string euro = "\xe2\x82\xac";      // one UTF-16 unit, three bytes
    const std::string smile = "\xf0\x9f\x98\x80"; // two UTF-16 units, four bytes
    auto times = [](const std::string& text, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += text;
        return out;
    };
    struct Case {
        std::string arg;
        std::size_t kept_bytes;
        std::size_t kept_units;
    };
    const Case cases[] = {
        {times(euro, 2729), 2729 * 3, 2729 * 3},
        {times(euro, 2730), 8188, 2730 * 3},
        {times(euro, 8188), 8188, 8188 * 3},
        {times(euro, 8189), 8188, 8188 * 3},
        {times(smile, 4094), 8188, 4094 * 4},
        {times(smile, 4095), 8188, 4094 * 4},
        // Taken at 8187 units, a pair is kept whole, as a double quote is with its backslash.
        {times(euro, 8187) + smile + "x", 8188, 8187 * 3 + 4},
        {times("\"", 4094) + euro, 4094, 4094},
        {std::string(8187, 'a') + euro, 8188, 8187 + 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kept_length(c.arg, LengthUnit::kByte), c.kept_bytes) << c.arg.size();
        EXPECT_EQ(kept_length(c.arg, LengthUnit::kUtf16), c.kept_units) << c.arg.size();
    }
}

// Cases shown: the quoted program name keeps its backslashes; three backslashes and a quote give
// one backslash and a quote; a doubled quote inside quotes gives one quote; an unclosed quote runs
// to the end; blank runs separate words; and an empty pair gives an empty argument.
TEST(WinArgs, SplitsProgramNameAndQuoteRules) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_command_line("\"c:\\a b\\t.exe\" x"), (V{"c:\\a b\\t.exe", "x"}));
    EXPECT_EQ(split_command_line("t a\\\\\\\"b"), (V{"t", "a\\\"b"}));
    EXPECT_EQ(split_command_line("t \"a\"\"b\""), (V{"t", "a\"b"}));
    EXPECT_EQ(split_command_line("t \"open"), (V{"t", "open"}));
    EXPECT_EQ(split_command_line("t  a\t\tb "), (V{"t", "a", "b"}));
    EXPECT_EQ(split_command_line("t \"\""), (V{"t", ""}));
    EXPECT_EQ(split_command_line("t"), (V{"t"}));
}
