// The Python dependency install: runs the node program's "install-deps", forwards its progress
// lines as "python-install-progress" and its other output as "node-log", and ends with one
// progress event of its own.
#pragma once

#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/host.h"
#include "commands/paths.h"
#include "platform/fd.h"

namespace kel {

// The payload of "python-install-progress", and the record the node program prints after its
// progress marker.
struct PythonInstallProgress {
  std::string phase;
  std::string status;
  std::string message;
};

// {"phase", "status", "message"}
nlohmann::ordered_json to_json(const PythonInstallProgress& progress);

// What marks a progress line of the node program's standard output (19 bytes, blank included).
inline constexpr std::string_view install_progress_marker = "[INSTALL_PROGRESS] ";

// One JSON record with the three texts (other keys ignored, none twice), blanks around it
// allowed. The error describes what is wrong and where.
std::expected<PythonInstallProgress, std::string> parse_python_install_progress(std::string_view text);

// Held by whoever runs "install-deps".
extern std::mutex PYTHON_INSTALL_LOCK;

// The two readers of the child's output, run on the calling thread until the stream ends.
// Bytes that are not UTF-8 are shown as U+FFFD and reading goes on, so the child never meets
// a closed pipe.
void read_install_deps_stdout(UniqueFd pipe, const Host& host);
void read_install_deps_stderr(UniqueFd pipe, const Host& host);

// The command: "install-deps completed successfully", or an error text.
CommandAnswer install_python_deps(const Host& host,
                                  const SearchLocations& where = default_search_locations());

}  // namespace kel
