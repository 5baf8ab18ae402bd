// Schedules: recurring jobs that a submit with --sched makes, fired when due by any runner tool
// that settles the store and by `velquint-runner --tick`, the command a registration runs
// every minute.
#pragma once

#include "tools.h"

// `velquint-runner --tick`: settles the store, which fires whatever is due. Quiet when all is
// well, since cron mails whatever a line prints; an error is one JSON line and status 1.
int tick(const ToolArgs& args);
