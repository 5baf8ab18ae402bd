// The command line the process list shows for this process, rewritten in place. A supervisor is
// a fork of whichever runner tool started it, a submit among them: it must not go on showing
// that tool's arguments, -e values and all, for the life of the job.
#pragma once

#include <string>

// Remembers where the kernel keeps this process's command line: main's argv strings.
void remember_command_line(int argc, char** argv);

// Blanks the whole command line and writes `text` there, as much of it as fits.
void set_command_line(const std::string& text);
