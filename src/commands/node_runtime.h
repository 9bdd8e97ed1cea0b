// The Node.js runtime that npm and the node program need: the machine's own when it has one,
// else the one installed earlier into the data directory, else a pinned release downloaded
// now, checked against its compiled-in SHA-256 digest and unpacked into "<data>/node".
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "commands/install_progress.h"
#include "commands/paths.h"

namespace kel {

// A downloadable runtime archive.
struct NodeArchive {
  std::string version;  // "22.20.0"
  std::string url;
  std::string kind;    // as extract_archive_safely knows it: "tar.xz", "tar.gz", "zip"
  std::string sha256;  // 64 hexadecimal characters, compared ignoring ASCII letter case
};

// The pinned release of this build (linux-x64, tar.xz, over HTTPS).
NodeArchive bundled_node_archive_url();

// Whoever holds it may inspect, download or replace the runtime folder. Taken only inside the
// install command's own lock.
extern std::mutex NODE_RUNTIME_LOCK;

// The path of a Node.js executable, or an error text. Takes NODE_RUNTIME_LOCK for its whole
// run; may report "downloading-node" and "node-ready".
std::expected<std::filesystem::path, std::string> ensure_node_runtime(
    const InstallProgressSink& progress, const SearchLocations& where = default_search_locations());

// Downloads, checks and installs `archive` as the runtime folder, replacing any earlier one:
// everything ensure_node_runtime does once it has found no runtime. The caller holds
// NODE_RUNTIME_LOCK. Plain http is accepted only when `allow_http` is set (tests).
std::expected<std::filesystem::path, std::string> install_node_runtime(const NodeArchive& archive,
                                                                       const InstallProgressSink& progress,
                                                                       bool allow_http = false);

}  // namespace kel
