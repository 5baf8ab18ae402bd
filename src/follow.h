// log --follow and peek --follow: the log as the log command prints it, then what the job
// appends, until the job has ended.
#pragma once

// Takes the log command's arguments (--follow among them or not: the command table has chosen
// follow already). Returns the status of wait for the ended job, or the log command's refusals.
int nv_follow(int argc, const char* const* argv);
