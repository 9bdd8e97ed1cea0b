// Where the application keeps its files and how it finds the programs it runs.
// Plain functions without state: every call looks at the environment afresh.
#pragma once

#include <string>

namespace kel {

// The coordinator endpoint: COORDINATOR_URL trimmed when that is not empty, else the default.
std::string read_coordinator_url();

}  // namespace kel
