// Where the application keeps its files and how it finds the programs it runs.
// Plain functions without state: every call looks at the environment and the file system
// afresh, nothing is cached and nothing is written; safe from any thread.
//
// "Exists" means that looking the path up with symbolic links followed succeeds: a directory
// counts, a file without execute permission counts, a dangling symbolic link does not.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kel {

// The absolute places that the searches try before anything below the home directory.
// Tests hand in a table that points into a temporary root; the shipped program always uses
// default_search_locations().
struct SearchLocations {
  // Leading folders of the children's search path.
  std::vector<std::string> path_folders;
  // Node.js executables tried before the home-directory candidates.
  std::vector<std::filesystem::path> node_binaries;
  // Global module folders: each followed by "/@kelvorane-network/node" is a package candidate.
  std::vector<std::string> global_module_roots;
  // The development checkout of the node package, tried first and without the name test.
  // Only development builds have one: in a release build another local user could create
  // that folder and have the application run their script with the wallet pass phrase.
  std::optional<std::filesystem::path> dev_package_dir;
};

const SearchLocations& default_search_locations();

// The user's home directory: HOME when set and not empty, else the user database's home of
// the real user id when it is not empty, else none.
std::optional<std::filesystem::path> home_dir();

// The data directory: KELVORANE_HOME unchanged when set (even empty), else ~/.kelvorane,
// else ./.kelvorane. Not created here.
std::filesystem::path kelvorane_home();

// The nvm version folders below the home directory, byte-wise greatest name first.
std::vector<std::filesystem::path> nvm_version_folders(const std::filesystem::path& home);

// The search path the children get: the fixed folders, the home folders, then PATH.
std::string augmented_path(const SearchLocations& where = default_search_locations());

// The first folder of the search path in which `name` exists, joined with it (not resolved).
std::optional<std::filesystem::path> which_in_path(const std::string& name,
                                                   const SearchLocations& where = default_search_locations());

std::optional<std::filesystem::path> locate_node_binary(
    const SearchLocations& where = default_search_locations());

std::optional<std::filesystem::path> locate_npm_binary(
    const SearchLocations& where = default_search_locations());

// The npm beside a Node.js executable, when it exists. Never consults the search path.
std::optional<std::filesystem::path> npm_for(const std::filesystem::path& node);

// The executable of the runtime the application installs itself, existing or not.
std::filesystem::path bundled_node_bin_path();

// The folder that holds the executable `path`, or none when it names no folder ("node",
// "/"), so that an empty search-path entry never stands for the working directory.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// The node package's folder as text, or the "ERR_CLI_MISSING: ..." text. May run
// "npm root -g" and wait for it.
std::expected<std::string, std::string> find_kelvorane_node(
    const SearchLocations& where = default_search_locations());

// The coordinator endpoint: COORDINATOR_URL trimmed when that is not empty, else the default.
std::string read_coordinator_url();

}  // namespace kel
