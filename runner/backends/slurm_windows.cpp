// The Slurm backend where there is no Slurm: Slurm runs on Linux alone. Choosing the backend is
// refused, and a home whose backend says Slurm anyway hands nothing to it and asks it nothing.
#include "backends/backend_slurm.h"
#include "backends/slurm.h"

namespace {

constexpr const char* kNeedsLinux = "the Slurm backend needs Linux";

} // namespace

std::string slurm_refusal() {
    return kNeedsLinux;
}

std::string runner_program() {
    return {};
}

std::string absolute_home() {
    return {};
}

void slurm_under_lock() {}

void slurm_reserve(const std::string&) {}

void slurm_outside_lock() {}

void slurm_supervising(const std::string&) {}

std::string slurm_end_reason(bool) {
    return {};
}

bool slurm_cancel_job(const Record&, bool, std::string* why) {
    *why = kNeedsLinux;
    return false;
}

bool slurm_reorder(const Record&, bool, int64_t, std::string* why) {
    *why = kNeedsLinux;
    return false;
}

bool slurm_wait_gone(const Record&) {
    return true;
}

std::string slurm_submit_check(const SlurmSettings&, const std::string&, std::string* why) {
    *why = kNeedsLinux;
    return {};
}

void slurm_set_budget(int) {}

bool slurm_ask(const std::vector<std::string>&, std::map<std::string, SlurmJob>*,
               std::string* why) {
    *why = kNeedsLinux;
    return false;
}

bool slurm_final(const std::string&) {
    return true;
}

bool slurm_cancel(const std::string&, const std::string&, std::string* why) {
    *why = kNeedsLinux;
    return false;
}
