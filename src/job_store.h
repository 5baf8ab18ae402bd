// The job store reader: where the runner home is, which state a job is in, waiting for a job and
// printing its log. The client only ever reads the store; the runner moves things under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

// The job states in lookup order, ended by a null entry. Lookups hand back these very entries.
extern const char* const states[];

// Resolves the runner home into `home`, whole: a home cut short would be another store.
void nv_root(std::string& home);

// The entry of `states` whose directory holds the job's record, leaving the record's path in
// `path`; or null, leaving `path` empty. A path the system cannot take is simply not found.
const char* nv_find(const char* id, std::string& path);

int nv_wait(int argc, const char* const* argv);
int nv_log(int argc, const char* const* argv);

// Where printing of the last `lines` lines starts, for the window [window_start, end) of a file
// read through `read_at`: just after the newline that brings the count, walking backwards from
// the end, to lines + 1; or window_start when there are not that many. The walk reads
// `block_size` bytes at a time, the first read being the partial block so that later ones are
// aligned. Returns -1 when a read comes back short (the file shrank).
using ReadAt = int64_t (*)(void* context, int64_t offset, char* buffer, std::size_t size);
int64_t find_tail_start(ReadAt read_at, void* context, int64_t window_start, int64_t end,
                        int64_t lines, char* block, std::size_t block_size);

// The first offset of the read window for `lines` lines of 400 bytes each, without overflow.
int64_t tail_window_start(int64_t size, int32_t lines);
