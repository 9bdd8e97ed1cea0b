// The node-process state: the application's one managed state, shared by the node commands,
// the node's output readers and the exit hook; the start, stop and watch of the long-running
// node, and the helpers that hand a pass phrase to a child and send signals.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"
#include "commands/node_output.h"
#include "commands/paths.h"
#include "platform/fd.h"
#include "platform/guarded.h"
#include "platform/process.h"
#include "platform/secret_text.h"

namespace kel {

// The state of the long-running node. Default construction is the empty state: no child, a
// new empty log buffer, no pass phrase, an empty nonce, generation 0, flag false. Destroying
// it wipes the cached pass phrase.
struct NodeProcess {
  NodeProcess();

  // The running node (with the pipes not yet handed out), owned by the state alone.
  std::optional<process::Child> child;
  // Created once here, shared with every reader, never replaced.
  SharedLogBuffer logs;
  // The pass phrase the current node was started with, kept for the restart after a self-update.
  std::optional<SecretText> cached_passphrase;
  // The current child's nonce (32 lower-case hex digits), empty when none.
  std::string self_update_nonce;
  // Moved on by every start, every stop_node and every reap_on_exit that takes the state.
  std::uint64_t generation = 0;
  // Set by the standard-output reader on a valid self-update announcement.
  bool self_update_pending = false;
};

using SharedNodeProcess = std::shared_ptr<Guarded<NodeProcess>>;

// The answer of start_node and node_status. Every key is always written, null for absent.
struct NodeStatus {
  bool running = false;
  std::optional<std::string> peer_id;
  std::optional<std::uint32_t> tier;
  std::optional<std::string> wallet;
  std::optional<double> balance_sol;
  std::optional<double> balance_klv;
  std::optional<double> staked_klv;
  std::optional<std::uint32_t> pid;
};

// {"running", "peer_id", "tier", "wallet", "balance_sol", "balance_klv", "staked_klv", "pid"}
nlohmann::ordered_json to_json(const NodeStatus& status);

// What a start needs besides the state: the shell's services and where the node program is
// looked for (tests point it at the fake package).
struct NodeLaunch {
  Host host;
  SearchLocations where = default_search_locations();
};

// Writes the pass phrase and one line feed to a child's standard input, then closes the pipe
// (in every case: it is owned from here on). Errors: "failed to write passphrase to child
// stdin: {}", "failed to write passphrase newline: {}" with the system's error text.
std::expected<void, std::string> write_password_to_stdin(UniqueFd stdin_pipe, std::string_view passphrase);

// Sends `sig` to the one process `pid`; the error is the system's error text. An id that the
// signal call would read as a group or as "every process" (0, or 2^31 and above) is refused
// with the EINVAL text and nothing is sent.
std::expected<void, std::string> send_signal(std::uint32_t pid, int sig);

// Sends `sig` to every process of the group `pgid`. Group 0 is refused with "refusing to
// signal process group 0 (our own group)"; 1 (which the call would read as every process) and
// 2^31 and above are refused with the EINVAL text. Nothing is sent when refused.
std::expected<void, std::string> kill_process_group(std::uint32_t pgid, int sig);

// Signal 0 to `pid` succeeds or fails with EPERM. 0, and ids from 2^31 up, are never alive.
bool process_alive(std::uint32_t pid);

// A fresh nonce: 16 random bytes as 32 lower-case hex digits, or, when the random source
// fails, nonce_from_time of the clock and our process id.
std::string make_self_update_nonce();
// The fallback: (nanos * multiplier + pid) mod 2^128, its bytes least significant first, as hex.
__extension__ typedef unsigned __int128 uint128;
std::string nonce_from_time(uint128 nanos_since_epoch, std::uint32_t pid);

// Starts the node ("start") into the state, whose mutex the caller holds; `shared` is the
// same state's handle, for the standard-output reader. Answers the child's process id, or the
// error text (the state is then unchanged). Does not touch cached_passphrase. With `announce`,
// emits "node-self-update-restarted" {"pid"}.
std::expected<std::optional<std::uint32_t>, std::string> spawn_node_into_state(
    NodeProcess& state, const SharedNodeProcess& shared, const NodeLaunch& launch,
    std::string_view passphrase, bool announce);

// The commands. start_node answers NodeStatus or an error text; stop_node true or an error
// text; node_status NodeStatus, never an error.
CommandAnswer start_node(const SharedNodeProcess& state, const NodeLaunch& launch, std::string_view password);
CommandAnswer stop_node(const SharedNodeProcess& state);
CommandAnswer node_status(const SharedNodeProcess& state);

// Stops the node child when the application exits, on the main thread; never waits for a
// busy state (three tries, then the lock-file fallback, which signals only our own latest child).
void reap_on_exit(const SharedNodeProcess& state);

// The process id of the node child whose handle the state (or a stop in progress) holds, kept
// outside the mutex for the exit path's fallback; 0 when none. Set when a child is stored,
// cleared (if it still names that child) when its handle is given up.
pid_t latest_node_child();
void note_node_child(pid_t pid);
void forget_node_child(pid_t pid);

}  // namespace kel
