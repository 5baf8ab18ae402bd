// Any command line into the command table, against an in-memory store and tool runner: no crash,
// no read past the argument vector (it has no terminating entry here, so ASan sees one), and
// either a tool started with its whole line and nothing printed before it, the job's log, or one
// result line that is JSON.
#include "fake_platform.h"
#include "native.h"
#include "win_args.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kWords[] = {"run",         "jump",        "kill",    "log",   "peek",
                              "wait",        "runs",        "status",  "stats", "cron-register",
                              "cron-status", "cron-remove", "cleanup", "purge"};
const char* const kOptions[] = {"--id",    "--tail",   "--full",     "--timeout",  "--repo",
                                "--agent", "--args",   "--priority", "--schedule", "-e",
                                "--data",  "--follow", "5",          "-1",         "0"};
constexpr unsigned kOptionCount = sizeof kOptions / sizeof kOptions[0];

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    world = FakeWorld{};
    world.present_states = data[1] & 31;
    world.has_log = data[1] & 32;
    if (data[2] & 1)
        world.env["VQ_RUNNER_HOME"] = "store";
    if (data[2] & 2)
        world.env["LOCALAPPDATA"] = "C:\\Data";

    // Elements after the command word: NUL-separated; a one-byte element below 16 names an
    // option word, so that the scans have something to find.
    std::vector<std::string> elements = split_at_nul(data + 3, size - 3);
    const std::string current = elements.back(); // also the word, when data[0] says so
    if (current.empty())
        elements.pop_back();
    for (auto& e : elements) {
        if (e.size() == 1 && static_cast<unsigned char>(e[0]) < 16)
            e = kOptions[static_cast<unsigned char>(e[0]) % kOptionCount];
    }
    if (data[2] & 4) {
        world.log = elements.empty() ? std::string() : elements.back();
        if (!elements.empty())
            elements.pop_back();
    }

    std::string word = data[0] < 14 * 16 ? kWords[data[0] % 14] : current;
    std::vector<std::string> storage = {"prog", word};
    storage.insert(storage.end(), elements.begin(), elements.end());
    const int argc = static_cast<int>(storage.size());
    // Exactly argc entries, no terminating null: a read past the end is caught.
    auto argv = std::make_unique<const char*[]>(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        argv[static_cast<std::size_t>(i)] = storage[static_cast<std::size_t>(i)].c_str();

    native_dispatch(argc, argv.get());

    if (!world.lines.empty()) {
        if (world.lines.size() != 1 || !world.out.empty())
            std::abort();
        const auto split = split_command_line(world.lines[0]);
        if (split[0].rfind("velquint-runner-", 0) != 0)
            std::abort();
        // Nothing is ever cut: a line that was run ends in its last argument.
        if (split.back() != "--output-json")
            std::abort();
        return 0;
    }
    if (world.log_opened) {
        std::string text = world.out;
        if (!text.empty() && !world.log.empty() && world.log.back() != '\n')
            text.pop_back(); // the newline added after an unfinished last line
        if (world.log.size() < text.size() ||
            world.log.compare(world.log.size() - text.size(), text.size(), text) != 0)
            std::abort();
        return 0;
    }
    if (world.out.empty() || world.out.back() != '\n' ||
        world.out.find('\n') != world.out.size() - 1 ||
        !is_json(world.out.substr(0, world.out.size() - 1)))
        std::abort();
    return 0;
}
