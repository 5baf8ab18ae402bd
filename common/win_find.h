// Finding a program as Windows finds one, and the command line that runs a batch file through
// cmd.exe: what the client and the runner share. Text work only: the caller looks at the files.
#pragma once

#include <string>
#include <vector>

// The entries of PATH as cmd.exe reads them: ";" separates, except inside double quotes, which
// group and are then removed.
std::vector<std::wstring> path_entries(const std::wstring& path);

// A drive and a separator ("C:\"), or a UNC path ("\\server\share"). Anything else, "." or
// "bin" or "\tools" among them, depends on where the caller stands.
bool is_absolute_path(const std::wstring& path);

// The files to try, in order, for the program `name` along `path`: in each absolute entry, the
// name with each of `endings`. Never the current folder, nor an entry relative to it, so that a
// file planted in a repository cannot stand in for a program.
std::vector<std::wstring> path_candidates(const std::wstring& name, const std::wstring& path,
                                          const std::vector<std::wstring>& endings);

// True when `name` ends with one of `endings` (".exe"), whatever the case.
bool has_ending(const std::wstring& name, const std::vector<std::wstring>& endings);

// The command line that runs the batch file `script` with `arguments` through `cmd` (the path of
// cmd.exe): no AutoRun, no delayed expansion, every argument that holds a character cmd.exe acts
// on quoted, with each percent sign kept from expansion. False, with `why` set, for an argument
// that cmd.exe cannot carry unchanged (a line break ends its command): refused, never altered.
bool batch_command_line(const std::string& cmd, const std::string& script,
                        const std::vector<std::string>& arguments, std::string* line,
                        std::string* why);
