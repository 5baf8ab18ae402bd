#include "schedules/crontab.h"

#include <gtest/gtest.h>
#include <string>

namespace {

const std::string kMarker = tick_marker("/home/u/runner");
const std::string kLine = "* * * * * '/usr/bin/velquint-runner' --tick " + kMarker;
const std::string kOldLine = "* * * * * '/opt/old/velquint-runner' --tick " + kMarker;

} // namespace

// Registering adds the one line (or replaces an older one of the same home); removing takes out
// that line alone; every other byte stays, comments, blank lines and carriage returns included.
TEST(Crontab, AddsAndRemovesItsLineAlone) {
    const struct {
        std::string before;
        std::string registered;
        std::string unregistered;
    } cases[] = {
        {"", kLine + "\n", ""},
        {"# only a comment\n", "# only a comment\n" + kLine + "\n", "# only a comment\n"},
        {"MAILTO=x\n\n0 1 * * * a %b\r\n# c\n",
         "MAILTO=x\n\n0 1 * * * a %b\r\n# c\n" + kLine + "\n",
         "MAILTO=x\n\n0 1 * * * a %b\r\n# c\n"},
        // No final newline: the crontab program needs one before it installs anything.
        {"0 1 * * * a", "0 1 * * * a\n" + kLine + "\n", "0 1 * * * a\n"},
        // Already there: nothing changes.
        {"a\n" + kLine + "\nb\n", "a\n" + kLine + "\nb\n", "a\nb\n"},
        // An older line of this home is replaced where it stands, and doubles go.
        {"a\n" + kOldLine + "\nb\n" + kOldLine + "\n", "a\n" + kLine + "\nb\n", "a\nb\n"},
        {"a\n" + kOldLine, "a\n" + kLine + "\n", "a\n"},
        {kOldLine + "\n0 1 * * * a", kLine + "\n0 1 * * * a\n", "0 1 * * * a\n"},
        // The line of another home is not this one's.
        {tick_marker("/home/u/runner2") + "\n",
         tick_marker("/home/u/runner2") + "\n" + kLine + "\n",
         tick_marker("/home/u/runner2") + "\n"},
        {"x " + kMarker + " y\n", "x " + kMarker + " y\n" + kLine + "\n", "x " + kMarker + " y\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(with_line(c.before, kLine, kMarker), c.registered) << c.before;
        EXPECT_EQ(without_line(c.registered, kMarker), c.unregistered) << c.before;
        EXPECT_TRUE(has_line(c.registered, kLine));
        EXPECT_FALSE(has_line(c.unregistered, kLine));
    }
    EXPECT_EQ(without_line("a\n" + kLine, kMarker), "a\n");
}

TEST(Crontab, LineQuotesForTheShellAndForCron) {
    std::string line;
    std::string error;
    ASSERT_TRUE(tick_line("/opt/v q/velquint-runner", "/h/it's 100%", true, &line, &error));
    // cron turns an unescaped '%' into a line break; each one stands outside the quotes, with
    // a backslash before it.
    EXPECT_EQ(line, "* * * * * VQ_RUNNER_HOME='/h/it'\\''s 100'\\%'' '/opt/v q/velquint-runner' "
                    "--tick # velquint-runner tick for home '/h/it'\\''s 100'\\%''");
    ASSERT_TRUE(tick_line("/usr/bin/velquint-runner", "/h", false, &line, &error));
    EXPECT_EQ(line, "* * * * * '/usr/bin/velquint-runner' --tick # velquint-runner tick for home "
                    "'/h'");
    EXPECT_FALSE(tick_line("/usr/bin/velquint-runner", "/h/a\nb", true, &line, &error));
    EXPECT_NE(error.find("line break"), std::string::npos) << error;
}

// The line a home's registration installed is found whichever program it runs, and only by the
// home's own marker at its end.
TEST(Crontab, FindsTheHomesLineWhateverProgramItRuns) {
    EXPECT_EQ(line_with_marker("a\n" + kOldLine + "\nb\n", kMarker), kOldLine);
    EXPECT_EQ(line_with_marker("a\n" + kLine + "\n" + kOldLine + "\n", kMarker), kLine);
    EXPECT_EQ(line_with_marker(kOldLine, kMarker), kOldLine); // no final newline
    EXPECT_EQ(line_with_marker("a\n" + tick_marker("/home/u/runner2") + "\n", kMarker), "");
    EXPECT_EQ(line_with_marker("x " + kMarker + " y\n", kMarker), "");
    EXPECT_EQ(line_with_marker("", kMarker), "");
}
