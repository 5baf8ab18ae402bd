// Windows: the program's entry point. The arguments arrive as UTF-16 and are used as UTF-8
// (WTF-8), so that no character is lost to the ANSI code page.
#include "os/os.h"
#include "wtf8.h"

#include <cwchar>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i)
        args.push_back(wtf8_from_utf16(std::u16string(wargv[i], wargv[i] + wcslen(wargv[i]))));
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return os::program_main(argc, argv.data());
}
