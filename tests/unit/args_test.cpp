/*
 * Checks split_args, which turns an argument text into words under a named rule, fills an error on
 * refusal and returns false. kPosixWords splits as a POSIX shell splits words with no expansion,
 * while an empty rule and kWindowsCommandLine both follow the Windows convention. A rule name it
 * does not know is refused. Each test walks a table of texts and expected words.
 */
#include "jobs/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Words = std::vector<std::string>;

TEST(Args, PosixSplitsAsAShellSplitsWordsAndExpandsNothing) {
    struct Case {
        std::string text;
        Words words;
    };
    // Quoted and unquoted pieces that touch join into one word: it'''s' gives "its", and x'y'"z"
    // gives "xyz".
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"-c 'echo hello world'", {"-c", "echo hello world"}},
        {"-c \"echo hello world\"", {"-c", "echo hello world"}},
        {"a  b\tc\nd", {"a", "b", "c", "d"}},
        {"''", {""}},
        {"a '' \"\" b", {"a", "", "", "b"}},
        {"it'''s' x'y'\"z\"", {"its", "xyz"}},
        {"'a \\ \" b'", {"a \\ \" b"}}, // nothing is special in single quotes
        {"\"\\$ \\` \\\" \\\\ \\a \\'\"", {"$ ` \" \\ \\a \\'"}}, // in double quotes, only those
        {"a\\ b \\'c\\\" \\\\", {"a b", "'c\"", "\\"}},
        {"a\\\nb \"c\\\nd\"", {"ab", "cd"}}, // an escaped line break goes
        {"$HOME ~ * `id` $(id) ; | & # < >",
         {"$HOME", "~", "*", "`id`", "$(id)", ";", "|", "&", "#", "<", ">"}},
        {"\"$HOME\" '$HOME'", {"$HOME", "$HOME"}},
        {"caf\xc3\xa9 a\xff"
         "b",
         {"caf\xc3\xa9", "a\xff"
                         "b"}},
    };
    for (const Case& c : cases) {
        Words words;
        std::string error;
        EXPECT_TRUE(split_args(c.text, kPosixWords, &words, &error)) << c.text << ": " << error;
        EXPECT_EQ(words, c.words) << c.text;
    }
}

TEST(Args, PosixRefusesWhatDoesNotSplitNamingTheRule) {
    // Each text leaves a quote open or ends in a lone backslash, and each refusal names the POSIX
    // shell rule.
    for (const std::string text : {"-c 'echo", "-c \"echo 'x'", "a\\", "'a' \"b", "\"a\\\""}) {
        Words words;
        std::string error;
        EXPECT_FALSE(split_args(text, kPosixWords, &words, &error)) << text;
        EXPECT_NE(error.find("POSIX shell"), std::string::npos) << error;
    }
    Words words;
    std::string error;
    EXPECT_FALSE(split_args("-c 'echo", kPosixWords, &words, &error));
    // Byte positions count from one: the quote in "-c 'echo" is the fourth byte.
    EXPECT_NE(error.find("the ' at byte 4 is not closed"), std::string::npos) << error;
}

// Records from before the rule was kept were split by the Windows convention, and still are.
TEST(Args, RecordsWithoutARuleAndWindowsOnesSplitAsBefore) {
    struct Case {
        std::string text;
        Words words;
    };
    // Single quotes are ordinary here; two backslashes before a quote give one and the quote still
    // opens, and an unclosed quote runs to the end of the text.
    const Case cases[] = {
        {"-c \"echo hello world\"", {"-c", "echo hello world"}},
        {"-c 'echo hello world'", {"-c", "'echo", "hello", "world'"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"\"unclosed", {"unclosed"}},
        {"", {}},
    };
    for (const std::string rule : {"", kWindowsCommandLine}) {
        for (const Case& c : cases) {
            Words words;
            std::string error;
            EXPECT_TRUE(split_args(c.text, rule, &words, &error)) << c.text;
            EXPECT_EQ(words, c.words) << c.text;
        }
    }
    Words words;
    std::string error;
    // Any other rule name is refused rather than guessed.
    EXPECT_FALSE(split_args("a", "klingon", &words, &error)); // a rule of a later program
}
