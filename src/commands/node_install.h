// The node package install: finds the installed package, asks it for its version and the npm
// registry for the latest one, and when the package is missing or too old makes sure a Node.js
// runtime is present and installs the package with npm into the application's own prefix.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"
#include "commands/install_progress.h"
#include "commands/paths.h"
#include "commands/versions.h"

namespace kel {

inline constexpr std::string_view node_package_name = "@kelvorane-network/node";
// The package's former name, removed before each install.
inline constexpr std::string_view former_node_package_name = "@kelvorane/node";

// Held by whoever runs the install command's body, from its first step to its answer.
extern std::mutex INSTALL_LOCK;

// The prefix npm installs the package into: "<home>/.kelvorane/npm-global" (not below the data
// directory). None without a home directory.
std::optional<std::filesystem::path> npm_prefix();

// The search path of the children that npm and the version query run in: the folder of the
// Node.js executable in use, then augmented_path.
std::string child_search_path(const std::filesystem::path& node,
                              const SearchLocations& where = default_search_locations());

// The registry npm would install the package from, as npm reports it (usually with a trailing
// "/"): the scope's registry setting when there is one, else the `registry` setting, from an
// npm_config_... variable of our environment or else from `npm config get`, run with `npm`
// and `search_path` before `deadline`.
std::expected<std::string, std::string> npm_registry(const std::optional<std::filesystem::path>& npm,
                                                     const std::string& search_path,
                                                     std::chrono::steady_clock::time_point deadline);

// The registry's `latest` version of the package, or the reason it is not known. The whole
// exchange, learning the registry included, ends within 5 s.
std::expected<std::string, std::string> fetch_npm_latest(
    const SearchLocations& where = default_search_locations());

// Asks the package in `package_dir` for its version (killed when it takes longer than
// `probe_limit`) and the registry for the latest one, and decides.
CliFreshness check_cli_freshness(const std::string& package_dir,
                                 const SearchLocations& where = default_search_locations(),
                                 std::chrono::milliseconds probe_limit = std::chrono::seconds(30));

// Removes the former package name (ignoring the outcome), then installs the package into the
// prefix with `npm`. The error is the command's answer text.
std::expected<void, std::string> npm_install_package(const std::filesystem::path& npm,
                                                     const std::string& search_path);

// The answer for a failed npm install, from its standard error: the permission message when
// it speaks of EACCES or a denied permission, else "npm install failed: " and its trimmed tail
// of at most 1000 bytes, cut at a character boundary.
std::string npm_install_failure_text(std::string_view stderr_bytes);

// What the install uses from outside, for tests to point elsewhere.
struct InstallSteps {
  SearchLocations where = default_search_locations();
  // The runtime step; empty: ensure_node_runtime with `where`.
  std::function<std::expected<std::filesystem::path, std::string>(const InstallProgressSink&)> ensure_runtime;
};

// The command body: the package folder, or an error text. Takes INSTALL_LOCK.
std::expected<std::string, std::string> install_kelvorane_node(const InstallProgressSink& progress,
                                                               const InstallSteps& steps = {});

// The command: phases go to the page as "install-progress".
CommandAnswer install_kelvorane_node_command(const Host& host);

}  // namespace kel
