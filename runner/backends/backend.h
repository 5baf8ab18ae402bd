// Who runs a home's jobs. The local backend (the default) starts each job's supervisor on this
// machine, at most the limit at once. The Slurm backend hands each job to sbatch as a batch job
// that runs the same supervisor on a node of the cluster, and the cluster decides when and where
// it starts. Either way the store, the records, the supervisor and every answer stay the same.
// The home keeps which backend it uses (the file "backend"); it changes only while no job is
// queued or running.
#pragma once

#include "jobs/backend_api.h"
#include "store/record.h"

#include <string>
#include <vector>

// The home's backend, read once per process; the local one when the home keeps none.
const Backend& home_backend();

// The backend's settings as a top answer shows them: ,"backend":"local" and so on.
std::string backend_json();

// velquint-runner backend [local | slurm [--partition P] [SBATCH-OPTION]...]
int backend_tool(const std::vector<std::string>& args);

// velquint-runner --supervise ID, as a Slurm batch job runs it on a node.
int supervise_on_node(const std::string& id);

// velquint-runner --check-node TOKEN: the short job that shows a node reaches the home.
int check_node(const std::string& token);
