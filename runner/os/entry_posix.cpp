// POSIX: the program's entry point.
#include "os/os.h"

int main(int argc, char** argv) {
    return os::program_main(argc, argv);
}
