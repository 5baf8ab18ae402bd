// The supervisor of one running job: started by the dispatch as this program with
// "--supervise ID", in a session of its own, holding the job's log lock on descriptor 4 and its
// log for appending on descriptor 3.
#pragma once

#include <string>

int supervise(const std::string& id);
