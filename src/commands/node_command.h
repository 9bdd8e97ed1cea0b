// The one builder of every node-program command line: finds the package and a Node.js
// executable, picks the entry script, and passes the search path and the user's
// language-model settings to the child as environment variables.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "commands/paths.h"
#include "platform/process.h"

namespace kel {

// The command, not started: the program, the entry script then `args`, and the application's
// own environment with PATH, OLLAMA_URL and the cloud variables added or replaced. No working
// directory, no process group; the standard streams are inherited. Dropping a child started
// from it neither signals nor waits for it: callers add their streams, group and time limit.
// The error is a text for the user ("ERR_CLI_MISSING: ..." when the package is nowhere).
// Reads the settings afresh and may run "npm root -g".
std::expected<process::SpawnOptions, std::string> build_node_command(
    const std::vector<std::string>& args, const SearchLocations& where = default_search_locations());

// The variable that carries a cloud provider's API key (compared in ASCII lower case), or
// null for a provider outside the table.
const char* provider_key_variable(std::string_view provider);

}  // namespace kel
