/*
 * Checks the Windows program search and batch-file launch helpers. path_entries splits a PATH
 * value, path_candidates joins a name and each extension onto absolute entries only, and
 * has_ending matches extensions in any case. batch_command_line builds the cmd.exe line that runs
 * a script with quoted arguments, and refuses any argument containing a line break.
 */
#include "win_find.h"

#include <gtest/gtest.h>

TEST(WinFind, PathEntriesSplitAsCmdDoes) {
    // A quoted entry keeps its semicolon, and an empty entry between two semicolons stays as an
    // empty string.
    const std::vector<std::wstring> expected = {L"C:\\a", L"C:\\b;c", L"", L"d"};
    EXPECT_EQ(path_entries(L"C:\\a;\"C:\\b;c\";;d"), expected);
}

TEST(WinFind, CandidatesOnlyInAbsoluteEntries) {
    // The current folder ("", "."), and folders relative to it, are never searched.
    const std::vector<std::wstring> expected = {L"C:\\bin\\tool.com", L"C:\\bin\\tool.exe",
                                                L"\\\\srv\\share\\tool.com",
                                                L"\\\\srv\\share\\tool.exe"};
    // Only the drive-rooted and UNC entries remain: "", ".", "bin", "\rooted" and "D:rel" are
    // dropped. The share's trailing backslash is not doubled, and each kept entry gets every
    // extension in order.
    EXPECT_EQ(path_candidates(L"tool", L";.;bin;\\rooted;C:\\bin;\\\\srv\\share\\;D:rel",
                              {L".com", L".exe"}),
              expected);
}

TEST(WinFind, EndingsWhateverTheCase) {
    EXPECT_TRUE(has_ending(L"run.CMD", {L".bat", L".cmd"}));
    EXPECT_FALSE(has_ending(L"run.cmdx", {L".bat", L".cmd"}));
    EXPECT_FALSE(has_ending(L"cmd", {L".cmd"}));
}

TEST(WinFind, BatchLineQuotesWhatCmdActsOn) {
    struct Case {
        std::vector<std::string> args;
        std::string tail;
    };
    // In the cases shown, each argument except plain ones is quoted, inner quotes are doubled, a
    // trailing backslash is doubled, and each percent sign is followed by %cd:~,% as in
    // "50%%cd:~,%".
    const Case cases[] = {
        {{"plain", "C:\\x\\y"}, " plain C:\\x\\y"},
        {{""}, " \"\""},
        {{"a&b|c>d<e^f"}, " \"a&b|c>d<e^f\""},
        {{"50%", "%PATH%"}, " \"50%%cd:~,%\" \"%%cd:~,%PATH%%cd:~,%\""},
        {{"say \"hi\""}, " \"say \"\"hi\"\"\""},
        {{"dir\\ x\\"}, " \"dir\\ x\\\\\""},
        {{"!x!", "a,b;c=d"}, " \"!x!\" \"a,b;c=d\""},
    };
    for (const Case& c : cases) {
        std::string line;
        std::string why;
        ASSERT_TRUE(batch_command_line("C:\\w\\cmd.exe", "C:\\s\\run.cmd", c.args, &line, &why));
        EXPECT_EQ(line, "\"C:\\w\\cmd.exe\" /d /v:off /s /c \"\"C:\\s\\run.cmd\"" + c.tail + "\"");
    }
}

TEST(WinFind, BatchLineRefusesLineBreaks) {
    for (const char* arg : {"a\nb", "a\rb", "\n"}) {
        std::string line;
        std::string why;
        EXPECT_FALSE(batch_command_line("cmd.exe", "run.cmd", {"ok", arg}, &line, &why));
        // The refusal names the argument by its position, counted from 1.
        EXPECT_NE(why.find("argument 2"), std::string::npos) << why;
    }
}
