// The lock file "node.lock" in the data directory, which a running node program writes to
// record itself. The application never writes it: it reads it to refuse a second node, to tell
// the page about a lock, to describe a foreign node, to remove its own child's lock once that
// child has ended, and, on the user's request, to end the holder and remove the file.
//
// The file is never locked: between two readings the node program may rewrite or remove it, so
// every signal is preceded by a fresh reading that must still name the same holder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"
#include "commands/node_process.h"

namespace kel {

// The file's content. Other keys are ignored.
struct LockFile {
  std::uint32_t pid = 0;   // "pid": the holder's process id
  std::string started_at;  // "startedAt": when the holder started (RFC 3339 with offset), as written
  std::string source;      // "source": "ui", "cli", or whatever the file says
};

// Why the file could not be had.
struct LockReadError {
  enum class Kind {
    missing,     // no file there (no such file or folder)
    unreadable,  // its metadata or its content could not be read, or it is not UTF-8
    corrupt,     // it does not parse as a LockFile
  };
  Kind kind = Kind::missing;
  // The system's error text ("... (os error N)"), "stream did not contain valid UTF-8", or the
  // JSON reader's description ("missing field `pid` at line 1 column 2").
  std::string text;
};

// The data directory joined with "node.lock".
std::filesystem::path lock_file_path();

// Parses the text strictly: exactly one JSON object with "pid" (an integer 0..4294967295),
// "startedAt" and "source" (texts), each once. The error is the JSON reader's description.
std::expected<LockFile, std::string> parse_lock_file(std::string_view text);

// Reads and parses lock_file_path(): metadata, then the whole content as UTF-8, then the parse.
std::expected<LockFile, LockReadError> read_lock_file();

// Whether the lock's holder counts as alive: signal 0 succeeds or fails with EPERM. 0 is never
// signalled and ids from 2^31 up (which the signal call would read as a group or as every
// process) never are either: both count as not alive.
bool lock_holder_alive(std::uint32_t pid);

// Answer of check_external_lock: whatever process the file names, with its age and liveness.
struct ExternalLockInfo {
  std::uint32_t pid = 0;
  std::string source;      // "ui" or "cli" when exactly that, else "unknown"
  std::string started_at;  // as written
  std::uint64_t age_seconds = 0;
  bool is_alive = false;
};
// {"pid", "source", "startedAt", "ageSeconds", "isAlive"}
nlohmann::ordered_json to_json(const ExternalLockInfo& info);

// Answer of external_node_info: the holder, only when it is alive and not our own child.
struct ExternalNodeInfo {
  bool external = false;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> source;      // as written, not mapped
  std::optional<std::string> started_at;  // as written
};
// {"external", "pid", "source", "started_at"}
nlohmann::ordered_json to_json(const ExternalNodeInfo& info);

// Whole seconds from `started_at` (RFC 3339 with offset) to `now`, rounded down; 0 when the
// text does not parse or names a later instant.
std::uint64_t lock_age_seconds(std::string_view started_at, std::chrono::system_clock::time_point now);

// A foreign live holder (external true, pid, source, started_at), or none: no readable lock,
// holder 0, not alive, or the given own child's id.
std::optional<ExternalNodeInfo> read_external_lock(std::optional<std::uint32_t> own_child_pid);

// Removes the lock file when it names `pid` and writes "[kelvorane-node-ui] released lock at
// {path}"; otherwise, or with no id, does nothing. Never fails; a failed removal is ignored.
void cleanup_lock_if_ours(std::optional<std::uint32_t> pid);

// The commands. check_external_lock answers null or an ExternalLockInfo; external_node_info an
// ExternalNodeInfo (holds the state's mutex only to read the child's id); neither fails.
CommandAnswer check_external_lock();
CommandAnswer external_node_info(const SharedNodeProcess& state);

// Test points of force_release_lock: each is called just before the fresh reading that
// precedes SIGTERM and SIGKILL, so a test can change the file in exactly that window.
struct ReleaseHooks {
  std::function<void()> before_term_check;
  std::function<void()> before_kill_check;
};

// Ends the holder (SIGTERM, up to 5 s of liveness tests every 250 ms, then SIGKILL), each signal
// only after a fresh reading still names the same pid and startedAt, and removes the file.
// Answers null, or the error text of the stage that stopped it (the file then left as it is).
// The waits hold no lock; the calling worker sleeps through them.
CommandAnswer force_release_lock(const ReleaseHooks& hooks = {});

}  // namespace kel
