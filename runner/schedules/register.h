// velquint-runner-register: installs, shows or removes the one entry of the system's scheduler
// that runs `velquint-runner --tick` every minute for this home.
#pragma once

#include <string>
#include <vector>

int register_tool(const std::vector<std::string>& args);
