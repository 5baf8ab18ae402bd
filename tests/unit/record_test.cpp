#include "store/record.h"

#include <gtest/gtest.h>
#include <string>

// A record read from the store and written again keeps every field it held: a tool that moves a
// job between states writes back what it read.
TEST(Record, ReadThenWrittenKeepsEveryField) {
    const std::string head = R"({"id":"20260101-000000-0001","repo":"/r","agent":"a","args":"",)"
                             R"("sched":"","env":[],"base_env":[],"umask":18,"priority":0,)"
                             R"("submitted":1,"pid":0,"boot":"","pid_start":0,"started":0,)"
                             R"("finished":0,"exit":-1,"kill_requested":0)";
    const std::string cases[] = {
        // A schedule's own fields, each without the others.
        head + R"(,"zone":"Europe/Dublin"})",
        head + R"(,"missed":3})",
        head + R"(,"cron":"0 4 * * *","zone":"UTC0","missed":0})",
        head + R"(,"schedule":"s1","due":1767225600})",
        head + R"(,"slurm_job":"47"})" + "\n",
        // A label, with what a terminal would act on.
        head + R"(,"args_split":"posix","label":"nightly \u001b[2J\u0007 \"build\""})",
        // Dependencies, a time limit and retries, each without the others.
        head + R"(,"after":["j1","j2"]})",
        head + R"(,"timeout":900,"retries":2,"attempts":3,"timed_out":1767225600})",
        head + R"(,"attempts":1})",
    };
    for (const std::string& text : cases) {
        Record read;
        ASSERT_TRUE(record_from_json(text, &read)) << text;
        Record again;
        ASSERT_TRUE(record_from_json(record_to_json(read), &again)) << record_to_json(read);
        EXPECT_TRUE(again == read) << text << "\nwritten again: " << record_to_json(read);
    }
}

// What the store writes, byte for byte, for a plain job and a schedule: a change here would
// change the files other versions read.
TEST(Record, WritesPlainJobsAndSchedulesAsBefore) {
    Record job;
    job.id = "j";
    EXPECT_EQ(record_to_json(job),
              R"({"id":"j","repo":"","agent":"","args":"","sched":"","env":[],"base_env":[],)"
              R"("umask":18,"priority":0,"submitted":0,"pid":0,"boot":"","pid_start":0,)"
              R"("started":0,"finished":0,"exit":-1,"kill_requested":0})");
    Record schedule = job;
    schedule.cron = "@daily";
    EXPECT_EQ(record_to_json(schedule),
              R"({"id":"j","repo":"","agent":"","args":"","sched":"","env":[],"base_env":[],)"
              R"("umask":18,"priority":0,"submitted":0,"pid":0,"boot":"","pid_start":0,)"
              R"("started":0,"finished":0,"exit":-1,"kill_requested":0,"cron":"@daily",)"
              R"("zone":"","missed":0})");
}

// Only the brace and one newline end a record: anything after them means the file is not the
// record that was written.
TEST(Record, RefusesBytesAfterItsEnd) {
    const std::string record = record_to_json(Record{});
    Record read;
    EXPECT_TRUE(record_from_json(record, &read));
    EXPECT_TRUE(record_from_json(record + "\n", &read));
    for (const std::string& tail :
         {std::string("\n\n"), std::string(1, '\0'), std::string("\n\0", 2), std::string(" "),
          std::string("}"), std::string("x")})
        EXPECT_FALSE(record_from_json(record + tail, &read)) << tail;
}
