// A measurement of the store lock, for benchmarks only: with VQ_RUNNER_LOCK_STATS naming a file,
// every holding of the lock appends one line "WHO WAITED_US HELD_US CPU_US" to it (CPU_US: the
// processor time the holding used, whatever else the machine ran meanwhile), and every sync of
// the store one line "sync/WHO/WHAT 0 US 0". Without it nothing is measured or written.
#pragma once

#include <cstdint>

// Who holds the lock from now on in this process, for the lines ("submit", "supervisor", ...).
void lock_stats_holder(const char* who);

// A clock reading for the two calls below (taken as the lock is asked for, and as it is taken);
// 0 when nothing is measured.
int64_t lock_stats_clock();

// Notes one holding: asked for at `asked`, taken at `taken`, let go now.
void lock_stats_note(int64_t asked, int64_t taken);

// Notes one sync of `what` ("file", "folder") begun at `start`, as "sync/WHO/WHAT 0 US".
void lock_stats_sync(const char* what, int64_t start);
