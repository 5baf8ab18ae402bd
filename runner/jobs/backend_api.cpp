/*
 * Holds the home's backend source and whether this process runs on a node.
 */
#include "jobs/backend_api.h"

namespace {

const Backend& (*g_home_backend)() = nullptr;
bool g_on_node = false;

} // namespace

void use_backend(const Backend& (*home_backend)()) {
    g_home_backend = home_backend;
}

const Backend& backend() {
    // use_backend must have been called first.
    return g_home_backend();
}

bool on_node() {
    return g_on_node;
}

void set_on_node() {
    g_on_node = true;
}
