#include "native.h"
#include "platform.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kUsage[] =
    "Usage: velquint-cli-pipeline "
    "<run|jump|kill|log|peek|wait|runs|status|stats|cron-register|cron-status|cron-remove|"
    "cleanup|purge> [options]\n"
    "This build is native-runner only (VQ_RUNNER_HOME or ~/.velquint/runner). The HTTP API "
    "needs the full build.\n";

} // namespace

int main(int argc, char** argv) {
    platform_init();
    if (argc < 2) {
        std::fwrite(kUsage, 1, sizeof kUsage - 1, stderr);
        return 1;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dependencies") == 0) {
            std::fputs("{\"ok\":true,\"dependencies\":[]}\n", stdout);
            return 0;
        }
    }
    return native_dispatch(argc, argv);
}
