// A measurement of the store lock, for benchmarks only: with VQ_RUNNER_LOCK_STATS naming a file,
// every holding of the lock appends one line "WHO WAITED_US HELD_US" to it, and every sync of
// the store one line "sync/WHO/WHAT 0 US". Without it nothing is measured or written.
#pragma once

#include <cstdint>

// Who holds the lock from now on in this process, for the lines ("submit", "supervisor", ...).
void lock_stats_holder(const char* who);

// A clock reading for the two calls below; 0 when nothing is measured.
int64_t lock_stats_clock();

// Notes one holding: asked for at `asked`, taken at `taken`, let go now.
void lock_stats_note(int64_t asked, int64_t taken);

// Notes one sync of `what` ("file", "folder") begun at `start`, as "sync/WHO/WHAT 0 US".
void lock_stats_sync(const char* what, int64_t start);
