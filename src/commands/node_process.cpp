/*
 * Starts the node as a child process, passes it the passphrase through a pipe, and reports on it
 * or ends it, with everything kept in one locked NodeProcess. spawn_node_into_state serves both
 * start_node and the restart after a self-update; its caller holds the lock, and it hands the
 * output pipes to the reader threads. Successful starts and stops raise `generation`, by which a
 * reader learns that its node is no longer current. stop_node kills and waits, while reap_on_exit
 * polls for about two seconds and, when the lock is busy, relies on `latest_child` instead.
 */
#include "commands/node_process.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <ctime>
#include <system_error>
#include <thread>

#include "commands/lock_file.h"
#include "commands/node_command.h"
#include "platform/diag.h"
#include "platform/task_pool.h"
#include "platform/text.h"

namespace kel {

namespace {

using namespace std::chrono_literals;

// The time-based nonce's fixed multiplier (odd, so that distinct times give distinct values).
constexpr std::uint64_t nonce_multiplier = 0x9e3779b97f4a7c15ULL;

// The process id of the node child whose handle we hold, kept outside the state's mutex so
// that the exit path can recognise our own node in the lock file while the state is busy.
std::atomic<pid_t> latest_child{0};

// A larger id would turn negative as a pid_t, and kill() takes zero and negative values as process
// groups rather than as one process.
bool signalable(std::uint32_t id) {
  return id != 0 && id <= static_cast<std::uint32_t>(INT_MAX);
}

std::string einval_text() {
  return os_error_text(EINVAL);
}

// An id of 0 or below becomes none, so callers do not build a signal target from it.
std::optional<std::uint32_t> pid_of(const process::Child& child) {
  if (child.pid() <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(child.pid());
}

std::string hex_bytes(const unsigned char* bytes, std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

// A path as a quoted literal: backslashes, quotes and control characters escaped.
std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = utf8_lossy(path.native());
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out.push_back(c);
    }
  }
  out += "\"";
  return out;
}

std::string debug_pid(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// Writes every byte; a write that the system accepts with 0 bytes is an error of its own.
std::expected<void, std::string> write_whole(int fd, std::string_view bytes) {
  // An empty text succeeds without a write. After a short write the loop goes on with the bytes
  // that remain.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

void note_node_child(pid_t pid) {
  latest_child.store(pid > 0 ? pid : 0);
}

void forget_node_child(pid_t pid) {
  if (pid <= 0) return;
  pid_t expected = pid;
  // Clears the value only while it is still this pid, so a late call for an old child cannot erase
  // a newer child noted in the meantime.
  latest_child.compare_exchange_strong(expected, 0);
}

pid_t latest_node_child() {
  return latest_child.load();
}

NodeProcess::NodeProcess() : logs(std::make_shared<LogBuffer>()) {}

nlohmann::ordered_json to_json(const NodeStatus& status) {
  // An unset value becomes JSON null, so every key is present in the answer whatever is known.
  auto nullable = [](const auto& value) -> nlohmann::ordered_json {
    if (value) return *value;
    return nullptr;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["running"] = status.running;
  out["peer_id"] = nullable(status.peer_id);
  out["tier"] = nullable(status.tier);
  out["wallet"] = nullable(status.wallet);
  out["balance_sol"] = nullable(status.balance_sol);
  out["balance_klv"] = nullable(status.balance_klv);
  out["staked_klv"] = nullable(status.staked_klv);
  out["pid"] = nullable(status.pid);
  return out;
}

// The child receives the passphrase, one line feed and then the end of the stream, because the
// pipe closes on return. The write can block until the child reads.
std::expected<void, std::string> write_password_to_stdin(UniqueFd stdin_pipe, std::string_view passphrase) {
  const UniqueFd pipe = std::move(stdin_pipe);  // closed on every return
  if (auto written = write_whole(pipe.get(), passphrase); !written)
    return std::unexpected(fmt::format("failed to write passphrase to child stdin: {}", written.error()));
  if (auto written = write_whole(pipe.get(), "\n"); !written)
    return std::unexpected(fmt::format("failed to write passphrase newline: {}", written.error()));
  return {};
}

std::expected<void, std::string> send_signal(std::uint32_t pid, int sig) {
  if (!signalable(pid)) return std::unexpected(einval_text());
  if (::kill(static_cast<pid_t>(pid), sig) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

std::expected<void, std::string> kill_process_group(std::uint32_t pgid, int sig) {
  if (pgid == 0) return std::unexpected(std::string("refusing to signal process group 0 (our own group)"));
  // -1 would be every process we may signal.
  if (pgid == 1 || !signalable(pgid)) return std::unexpected(einval_text());
  // A negative argument addresses a group: for pgid 4321, kill(-4321) reaches each member of that
  // group that we may signal.
  if (::kill(-static_cast<pid_t>(pgid), sig) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

bool process_alive(std::uint32_t pid) {
  if (!signalable(pid)) return false;
  // Signal 0 delivers nothing and only tests whether the process exists. EPERM means that it
  // exists but we may not signal it. A process that has ended but is not yet reaped still counts
  // as alive.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string nonce_from_time(uint128 nanos_since_epoch, std::uint32_t pid) {
  const uint128 value = nanos_since_epoch * nonce_multiplier + pid;
  unsigned char bytes[16];
  // The lowest byte is written first: a time of 0 with pid 0x1234 gives "3412" followed by 28
  // zeros.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  return hex_bytes(bytes, sizeof bytes);
}

std::string make_self_update_nonce() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // Any failure other than an interruption leads to the time-based value below, and bytes
    // already filled are not used.
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled == sizeof bytes) return hex_bytes(bytes, sizeof bytes);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  uint128 nanos = 0;
  if (now.tv_sec >= 0)
    nanos = static_cast<uint128>(now.tv_sec) * 1000000000u + static_cast<unsigned>(now.tv_nsec);
  return nonce_from_time(nanos, static_cast<std::uint32_t>(::getpid()));
}

// The caller must hold the lock of `state`. `shared` is the handle to the same state, passed on so
// that the reader thread can lock it later. Each error return comes before the first change to
// `state`, so a failed start leaves the child, nonce and generation as they were.
std::expected<std::optional<std::uint32_t>, std::string> spawn_node_into_state(
    NodeProcess& state, const SharedNodeProcess& shared, const NodeLaunch& launch,
    std::string_view passphrase, bool announce) {
  std::string nonce = make_self_update_nonce();

  auto command = build_node_command({"start"}, launch.where);
  if (!command) return std::unexpected(std::move(command.error()));
  process::SpawnOptions options = std::move(*command);
  // insert_or_assign lets these values replace entries of the same name already in the command's
  // environment.
  options.env.insert_or_assign("KELVORANE_PASSPHRASE_FROM_STDIN", "true");
  options.env.insert_or_assign("KELVORANE_LAUNCH_SOURCE", "ui");
  // The node has to repeat this value in its self-update line; the standard-output reader compares
  // it with its own copy.
  options.env.insert_or_assign("KELVORANE_SELF_UPDATE_NONCE", nonce);
  options.env.insert_or_assign("NODE_ENV", "production");
  options.stdin_mode = process::Stdio::pipe;
  options.stdout_mode = process::Stdio::pipe;
  options.stderr_mode = process::Stdio::pipe;

  // Both the callback and its answer may be missing. The start then goes on without
  // AGENT_BRAIN_PATH being set here, as it does when the folder cannot be created.
  if (launch.host.app_data_dir) {
    if (auto folder = launch.host.app_data_dir()) {
      std::error_code error;
      std::filesystem::create_directories(*folder, error);
      if (error)
        diag(
            "[start_node] could not create app_data_dir {}: {} -- node will fall back to moduleDir-relative "
            "path",
            quoted_path(*folder), os_error_text(error.value()));
      else
        options.env.insert_or_assign("AGENT_BRAIN_PATH", (*folder / "agent-brain.json").native());
    }
  }

  // The child leads a group of its own whose id equals its pid. kill_process_group depends on this
  // in stop_node and reap_on_exit: it reaches what the node started and leaves our own group
  // alone.
  options.new_process_group = true;
  auto child = process::spawn(options);
  if (!child)
    return std::unexpected(fmt::format("Failed to spawn node process: {}", os_error_text(child.error())));

  UniqueFd stdin_pipe = child->take_stdin();
  if (!stdin_pipe) return std::unexpected(std::string("child stdin handle not piped"));
  // The write can block, so it is handed to a task instead of being done here under the state's
  // lock. A failed write is only logged, as the start may have been answered by then. The shared
  // pointers keep the closure copyable although it carries a descriptor.
  spawn_task([pipe = std::make_shared<UniqueFd>(std::move(stdin_pipe)),
              secret = std::make_shared<SecretText>(passphrase)]() mutable {
    if (auto written = write_password_to_stdin(std::move(*pipe), secret->view()); !written)
      diag("[kelvorane-node-ui] failed to seed wallet passphrase via stdin: {}", written.error());
    secret->clear();
  });

  const std::optional<std::uint32_t> pid = pid_of(*child);
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();

  // The old pid is forgotten before the new child replaces its handle, and the new pid is noted
  // straight after.
  if (state.child) forget_node_child(state.child->pid());
  state.child = std::move(*child);
  note_node_child(state.child->pid());

  // An announcement by an earlier child must not restart this one. The raised generation makes
  // readers of earlier starts leave the new child alone, and it has to be raised before the new
  // reader copies it below.
  state.self_update_pending = false;
  state.generation += 1;
  state.self_update_nonce = nonce;

  if (announce) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
    emit_event(launch.host, "node-self-update-restarted", std::move(payload));
  }

  if (out && err) {
    // The reader outlives this call, so it gets its own copy of the launch data, which it needs
    // for events and for a later restart. If it reaches the end of output at once, it waits for
    // the lock that our caller still holds.
    start_stdout_reader(StdoutReader{.pipe = std::move(out),
                                     .nonce = std::move(nonce),
                                     .state = shared,
                                     .generation = state.generation,
                                     .logs = state.logs,
                                     .launch = std::make_shared<const NodeLaunch>(launch),
                                     .child_pid = pid});
    start_stderr_reader(std::move(err), state.logs, launch.host);
  }
  return pid;
}

CommandAnswer start_node(const SharedNodeProcess& state, const NodeLaunch& launch,
                         std::string_view password) {
  // Held to the end, so two calls cannot both find the state without a child and start a node
  // each.
  auto held = state->lock();
  if (held->child) return std::unexpected(std::string("Node is already running"));
  if (const auto holder = read_external_lock(std::nullopt)) {
    const bool ui = holder->source && *holder->source == "ui";
    return std::unexpected(fmt::format("A Kelvorane node is already running {} (PID {}). Stop it first.",
                                       ui ? "from another desktop session" : "from the CLI",
                                       holder->pid.value_or(0)));
  }
  auto started = spawn_node_into_state(*held, state, launch, password, false);
  if (!started) return std::unexpected(std::move(started.error()));
  // Stored only after a successful spawn, and still under the lock: if the node announces an
  // update and ends at once, handle_node_eof waits and then finds the passphrase.
  held->cached_passphrase.emplace(password);  // the old one is wiped as it goes
  return to_json(NodeStatus{.running = true, .pid = *started});
}

CommandAnswer stop_node(const SharedNodeProcess& state) {
  auto held = state->lock();
  // These fields are reset before the child is looked at, so a call that answers "No node running"
  // still cancels a pending restart and drops the passphrase.
  held->self_update_pending = false;
  held->cached_passphrase.reset();
  held->self_update_nonce.clear();
  // The kill below ends the node's output. When the reader then gets the lock, it finds another
  // generation and returns without a restart.
  held->generation += 1;
  std::optional<process::Child> child = std::move(held->child);
  held->child.reset();
  if (!child) return std::unexpected(std::string("No node running"));

  const std::optional<std::uint32_t> pid = pid_of(*child);
  if (pid) {
    (void)kill_process_group(*pid, SIGTERM);
    // The group gets half a second to end by itself, during which the state stays locked. The
    // leader is not reaped before wait() below, so its id cannot pass to an unrelated process
    // before SIGKILL is sent.
    std::this_thread::sleep_for(500ms);
    (void)kill_process_group(*pid, SIGKILL);
  }
  const pid_t own = child->pid();
  if (auto killed = child->kill(SIGKILL, process::KillScope::child); !killed) {
    forget_node_child(own);
    return std::unexpected(os_error_text(killed.error()));
  }
  // The child has ended and been collected before its lock file is dealt with.
  child->wait();
  forget_node_child(own);
  child.reset();
  cleanup_lock_if_ours(pid);
  return true;
}

CommandAnswer node_status(const SharedNodeProcess& state) {
  auto held = state->lock();
  if (!held->child) return to_json(NodeStatus{});
  // The generation stays as it is, so the reader of this child still runs handle_node_eof and can
  // make an announced restart. With the handle gone, it uses its own `child_pid` for the lock
  // clean-up.
  auto release = [&] {
    forget_node_child(held->child->pid());
    held->child.reset();
    return to_json(NodeStatus{});
  };
  // This asks without blocking whether the child has ended, so a status query can itself drop the
  // child from the state.
  if (held->child->try_wait()) return release();
  const auto pid = pid_of(*held->child);
  if (!pid || !process_alive(*pid)) return release();
  return to_json(NodeStatus{.running = true, .pid = *pid});
}

void reap_on_exit(const SharedNodeProcess& state) {
  std::optional<Guarded<NodeProcess>::Access> held;
  // Three tries with 10 ms after each come to about 30 ms. stop_node alone can hold the lock for
  // half a second, and the exit does not wait that long.
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    held = state->try_lock();
    if (!held) std::this_thread::sleep_for(10ms);
  }

  if (!held) {
    // Only our own latest child is signalled: the lock may name a node that someone else started.
    if (auto lock = read_lock_file(); lock && lock->pid != 0) {
      const pid_t ours = latest_node_child();
      if (ours > 0 && lock->pid == static_cast<std::uint32_t>(ours)) (void)send_signal(lock->pid, SIGTERM);
    }
    diag("[kelvorane-node-ui] reap_on_exit: lock contention, fell back to PID-only kill");
    return;
  }

  auto& node = **held;
  // The same resets as in stop_node: the reader must not start a new node while the application is
  // closing.
  node.self_update_pending = false;
  node.cached_passphrase.reset();
  node.self_update_nonce.clear();
  node.generation += 1;
  std::optional<process::Child> child = std::move(node.child);
  node.child.reset();
  if (!child) return;

  const std::optional<std::uint32_t> pid = pid_of(*child);
  // Kept apart from the handle, because forget_node_child runs after the handle has been reset.
  const pid_t own = child->pid();
  if (pid) {
    (void)kill_process_group(*pid, SIGTERM);
    // Twenty checks 100 ms apart give the node about two seconds after SIGTERM. If it is still
    // there, the loop runs out and SIGKILL follows.
    for (int check = 0; check < 20; ++check) {
      std::this_thread::sleep_for(100ms);
      // exited() leaves the leader unreaped, so its group id stays ours until the kill below.
      const bool gone = child->exited() || !process_alive(*pid);
      if (gone) {
        diag("[kelvorane-node-ui] reap_on_exit: pid={} exited cleanly", *pid);
        // What the leader started may have outlived it.
        (void)kill_process_group(*pid, SIGKILL);
        // The lock clean-up comes before the handle is given up, as on the forced path below.
        cleanup_lock_if_ours(pid);
        child.reset();
        forget_node_child(own);
        return;
      }
    }
    (void)kill_process_group(*pid, SIGKILL);
  }
  (void)child->kill(SIGKILL, process::KillScope::child);
  diag("[kelvorane-node-ui] reap_on_exit: killed child pid={}", debug_pid(pid));
  cleanup_lock_if_ours(pid);
  child.reset();  // to the background reaper, not waited for
  forget_node_child(own);
}

}  // namespace kel
