// Any word given to `backend slurm` as an sbatch option. What the filter accepts is one option
// that sbatch reads one way: the option its text names, with its value in the same word, and
// none that the runner sets itself. sbatch's reading is modelled here as getopt_long reads
// (long options by any unambiguous prefix, a required value from the next word, clustered short
// options, "--" ending the options), over sbatch's own table of options.
#include "backends/backend_slurm.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class Value { kNone, kRequired, kOptional };

struct LongOption {
    const char* name;
    Value value;
};

const LongOption kSbatchLong[] = {
    {"account", Value::kRequired},
    {"acctg-freq", Value::kRequired},
    {"array", Value::kRequired},
    {"batch", Value::kRequired},
    {"bb", Value::kRequired},
    {"bbf", Value::kRequired},
    {"begin", Value::kRequired},
    {"chdir", Value::kRequired},
    {"cluster-constraint", Value::kRequired},
    {"clusters", Value::kRequired},
    {"comment", Value::kRequired},
    {"constraint", Value::kRequired},
    {"container", Value::kRequired},
    {"contiguous", Value::kNone},
    {"core-spec", Value::kRequired},
    {"cores-per-socket", Value::kRequired},
    {"cpu-freq", Value::kRequired},
    {"cpus-per-gpu", Value::kRequired},
    {"cpus-per-task", Value::kRequired},
    {"deadline", Value::kRequired},
    {"delay-boot", Value::kRequired},
    {"dependency", Value::kRequired},
    {"distribution", Value::kRequired},
    {"error", Value::kRequired},
    {"exclude", Value::kRequired},
    {"exclusive", Value::kOptional},
    {"export", Value::kOptional},
    {"export-file", Value::kRequired},
    {"extra-node-info", Value::kRequired},
    {"get-user-env", Value::kOptional},
    {"gid", Value::kRequired},
    {"gpu-bind", Value::kRequired},
    {"gpu-freq", Value::kRequired},
    {"gpus", Value::kRequired},
    {"gpus-per-node", Value::kRequired},
    {"gpus-per-socket", Value::kRequired},
    {"gpus-per-task", Value::kRequired},
    {"gres", Value::kRequired},
    {"gres-flags", Value::kRequired},
    {"help", Value::kNone},
    {"hint", Value::kRequired},
    {"hold", Value::kNone},
    {"ignore-pbs", Value::kNone},
    {"input", Value::kRequired},
    {"job-name", Value::kRequired},
    {"kill-on-invalid-dep", Value::kRequired},
    {"licenses", Value::kRequired},
    {"mail-type", Value::kRequired},
    {"mail-user", Value::kRequired},
    {"mcs-label", Value::kRequired},
    {"mem", Value::kRequired},
    {"mem-bind", Value::kRequired},
    {"mem-per-cpu", Value::kRequired},
    {"mem-per-gpu", Value::kRequired},
    {"mincpus", Value::kRequired},
    {"network", Value::kRequired},
    {"nice", Value::kOptional},
    {"no-kill", Value::kOptional},
    {"no-requeue", Value::kNone},
    {"nodefile", Value::kRequired},
    {"nodelist", Value::kRequired},
    {"nodes", Value::kRequired},
    {"ntasks", Value::kRequired},
    {"ntasks-per-core", Value::kRequired},
    {"ntasks-per-gpu", Value::kRequired},
    {"ntasks-per-node", Value::kRequired},
    {"ntasks-per-socket", Value::kRequired},
    {"open-mode", Value::kRequired},
    {"output", Value::kRequired},
    {"overcommit", Value::kNone},
    {"oversubscribe", Value::kNone},
    {"parsable", Value::kNone},
    {"partition", Value::kRequired},
    {"power", Value::kRequired},
    {"prefer", Value::kRequired},
    {"priority", Value::kRequired},
    {"profile", Value::kRequired},
    {"propagate", Value::kOptional},
    {"qos", Value::kRequired},
    {"quiet", Value::kNone},
    {"reboot", Value::kNone},
    {"requeue", Value::kNone},
    {"reservation", Value::kRequired},
    {"signal", Value::kRequired},
    {"sockets-per-node", Value::kRequired},
    {"spread-job", Value::kNone},
    {"switches", Value::kRequired},
    {"test-only", Value::kNone},
    {"thread-spec", Value::kRequired},
    {"threads-per-core", Value::kRequired},
    {"time", Value::kRequired},
    {"time-min", Value::kRequired},
    {"tmp", Value::kRequired},
    {"tres-per-task", Value::kRequired},
    {"uid", Value::kRequired},
    {"usage", Value::kNone},
    {"use-min-nodes", Value::kNone},
    {"verbose", Value::kNone},
    {"version", Value::kNone},
    {"wait", Value::kNone},
    {"wait-all-nodes", Value::kRequired},
    {"wckey", Value::kRequired},
    {"wrap", Value::kRequired},
};
// sbatch's short options, getopt's way: a letter, with ':' after one that takes a value.
constexpr const char* kSbatchShort = "a:A:b:B:c:C:d:D:e:F:G:hHi:J:kL:m:M:n:N:o:Op:q:QsS:t:uvVw:Wx:";

// What the runner sets itself for every job, or what makes sbatch do something else than submit
// one batch job from its standard input.
const char* const kOwnLong[] = {
    "array",    "chdir",     "error",     "export",      "input",        "job-name",
    "nice",     "output",    "parsable",  "requeue",     "no-requeue",   "wait",
    "wrap",     "test-only", "partition", "export-file", "get-user-env", "open-mode",
    "clusters", "signal",    "help",      "usage",       "version"};
constexpr const char* kOwnShort = "aDeiJoWphVuM";

bool own(const std::string& name) {
    for (const char* o : kOwnLong) {
        if (name == o)
            return true;
    }
    return false;
}

// The filter under test, as backend_tool applies it to a word that is not the partition.
bool filter_accepts(const std::string& option) {
    return sbatch_option_problem(option).empty();
}

// Whether sbatch, given `word` as one argument with more arguments after it, reads it as one
// option, the one its text names, with nothing taken from the next argument. A word that sbatch
// refuses (an unknown or ambiguous option) counts as read one way: the check job fails.
bool read_one_way(const std::string& given) {
    const std::string word = given.c_str(); // an argument ends at its first NUL byte
    if (word.rfind("--", 0) == 0) {
        if (word == "--")
            return false; // the script and its arguments follow
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? equals : equals - 2);
        const LongOption* exact = nullptr;
        int prefixes = 0;
        for (const LongOption& o : kSbatchLong) {
            if (name == o.name)
                exact = &o;
            else if (std::string(o.name).rfind(name, 0) == 0)
                ++prefixes;
        }
        if (!exact)
            return prefixes != 1; // an abbreviation reads as another option's whole name
        if (own(name))
            return false;
        return !(exact->value == Value::kRequired && equals == std::string::npos);
    }
    if (word.size() < 2 || word[0] != '-')
        return false; // the script's name
    // Clustered: each letter an option, until one that takes a value takes the rest.
    int options = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
        const char* at = std::strchr(kSbatchShort, word[i]);
        if (!at || word[i] == ':')
            return true; // refused by sbatch
        ++options;
        if (std::strchr(kOwnShort, word[i]) || options > 1)
            return false;
        if (at[1] == ':')
            return i + 1 < word.size(); // else the value is the next argument
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string option(reinterpret_cast<const char*>(data), size);
    // The partition has its own option, taken before the filter.
    if (option == "--partition" || option.rfind("--partition=", 0) == 0)
        return 0;
    if (filter_accepts(option) && !read_one_way(option))
        std::abort();
    return 0;
}
