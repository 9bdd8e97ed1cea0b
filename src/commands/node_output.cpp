/*
 * Two detached threads drain the node's output streams, turning each line into a log-buffer entry
 * and a "node-log" event. Bytes go from LineReader through read_lines to sanitise_log_line, then
 * to the shared buffer and the host. A valid self-update line only sets a flag in NodeProcess; the
 * restart itself waits for the end of standard output in handle_node_eof. The generation copied
 * into StdoutReader ties a reader to its start: once a stop or a new start has raised it, the old
 * reader still logs but no longer changes the state.
 */
#include "commands/node_output.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include "commands/lock_file.h"
#include "commands/node_process.h"
#include "platform/diag.h"
#include "platform/secret_text.h"
#include "platform/text.h"

namespace kel {

namespace {

std::string debug_pid(std::optional<std::uint32_t> pid) {
  return pid ? fmt::format("Some({})", *pid) : std::string("None");
}

// Reads every line; answers true at the real end of the stream, false after a read error.
template <typename OnLine>
bool read_lines(int fd, OnLine&& on_line) {
  LineReader reader(fd);
  for (;;) {
    int error = 0;
    auto line = reader.next(error);
    if (!line) return error == 0;
    // A line that is not UTF-8 is decoded with U+FFFD and reading goes on: stopping would
    // leave the node blocked on a full pipe.
    if (is_valid_utf8(*line))
      on_line(*line);
    else
      on_line(utf8_lossy(*line));
  }
}

}  // namespace

// A line that spans several reads is gathered in `line`, and `any` records that bytes were seen,
// so a last piece without a line feed is still returned. A stream holding ab, a line feed and cd
// gives "ab", then "cd", then none.
std::optional<std::string> LineReader::next(int& error) {
  error = 0;
  std::string line;
  bool any = false;
  for (;;) {
    if (start_ < end_) {
      any = true;
      const char* begin = buffer_ + start_;
      const void* found = std::memchr(begin, '\n', end_ - start_);
      if (found != nullptr) {
        const auto* newline = static_cast<const char*>(found);
        line.append(begin, newline);
        start_ = static_cast<std::size_t>(newline - buffer_) + 1;
        // The carriage return may have come with an earlier read, so it is looked for in the
        // assembled line and not in the buffer.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      line.append(begin, end_ - start_);
      start_ = end_ = 0;
    }
    if (eof_) {
      if (any) return line;
      return std::nullopt;
    }
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Whatever part of a line was gathered before the error is dropped.
      error = errno;
      return std::nullopt;
    }
    if (n == 0) {
      // Another turn of the loop lets the `eof_` branch hand out a pending last line before the
      // end is reported.
      eof_ = true;
      continue;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

void run_stderr_reader(UniqueFd pipe, const SharedLogBuffer& logs, const Host& host) {
  read_lines(pipe.get(), [&](const std::string& line) {
    auto [level, message] = sanitise_log_line(line, "stderr");
    std::string timestamp = log_timestamp();
    // The text is formatted before the moves below empty the same strings. The buffer's lock lasts
    // for this statement only, so it is not held while the event goes out.
    logs->lock()->push_back(fmt::format("[{}] [{}] {}", timestamp, level, message));
    emit_event(host, "node-log",
                 to_json(LogLine{std::move(timestamp), std::move(level), std::move(message)}));
  });
}

void run_stdout_reader(StdoutReader reader) {
  const Host& host = reader.launch->host;
  const bool ended = read_lines(reader.pipe.get(), [&](const std::string& line) {
    // The check sees the line before colour codes are stripped, so an escape sequence inside one
    // of the three tokens makes it fail. The line is logged either way.
    if (parse_self_update_cue_with_nonce(line, reader.nonce)) {
      auto state = reader.state->lock();
      // A reader left over from an earlier start must not mark the current node for a restart.
      if (state->generation == reader.generation) state->self_update_pending = true;
    }
    auto [level, message] = sanitise_log_line(line, "stdout");
    std::string timestamp = log_timestamp();
    reader.logs->lock()->push_back(fmt::format("[{}] {}", timestamp, message));
    emit_event(host, "node-log",
                 to_json(LogLine{std::move(timestamp), std::move(level), std::move(message)}));
  });
  reader.pipe.reset();
  // After a read error the node's output has not really ended: the child stays in the state
  // (node_status and stop_node still see it) and no restart is made.
  if (ended) handle_node_eof(reader);
}

// The state stays locked from the generation check to the end of the restart, so start_node,
// stop_node and node_status wait for the outcome. The caller must not hold that lock.
void handle_node_eof(const StdoutReader& reader) {
  auto state = reader.state->lock();
  if (state->generation != reader.generation) return;

  // Saved now, because the flag is cleared before the decision to restart is taken.
  const bool pending = state->self_update_pending;
  std::optional<std::uint32_t> pid = reader.child_pid;
  std::optional<process::Child> child = std::move(state->child);
  state->child.reset();
  if (child && child->pid() > 0) pid = static_cast<std::uint32_t>(child->pid());
  state->self_update_pending = false;
  // Released without a signal and without waiting: the background reaper collects it.
  if (child) forget_node_child(child->pid());
  child.reset();
  // Runs before any restart, while `pid` still names the old node.
  cleanup_lock_if_ours(pid);

  if (!pending) return;
  if (state->cached_passphrase) {
    // A separate copy keeps the text independent of the state that the call modifies; it is
    // cleared on success and failure alike.
    SecretText copy = *state->cached_passphrase;
    auto started = spawn_node_into_state(*state, reader.state, *reader.launch, copy.view(), true);
    copy.clear();
    if (started) {
      diag("[kelvorane-node-ui] auto-respawned after self-update: pid={}", debug_pid(*started));
    } else {
      // The state holds no child at this point, so start_node can be used again; no second attempt
      // is made here.
      diag("[kelvorane-node-ui] auto-respawn after self-update failed: {}", started.error());
      nlohmann::ordered_json payload = nlohmann::ordered_json::object();
      payload["message"] = started.error();
      payload["reason"] = "spawn-failed";
      emit_event(reader.launch->host, "node-self-update-restart-failed", std::move(payload));
    }
  } else {
    diag("[kelvorane-node-ui] auto-respawn blocked: wallet locked, no cached password");
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["message"] = "Auto-restart blocked: wallet locked. Click Start to unlock and resume.";
    payload["reason"] = "wallet-locked";
    emit_event(reader.launch->host, "node-self-update-restart-failed", std::move(payload));
  }
}

void start_stdout_reader(StdoutReader reader) {
  try {
    std::thread([reader = std::move(reader)]() mutable { run_stdout_reader(std::move(reader)); }).detach();
  } catch (const std::system_error& error) {
    diag("[kelvorane-node-ui] could not start the stdout reader: {}", error.what());
  }
}

void start_stderr_reader(UniqueFd pipe, SharedLogBuffer logs, Host host) {
  try {
    // The closure owns the buffer pointer and the host, so the references given to
    // run_stderr_reader stay valid for the thread's whole life.
    std::thread([pipe = std::move(pipe), logs = std::move(logs), host = std::move(host)]() mutable {
      run_stderr_reader(std::move(pipe), logs, host);
    }).detach();
  } catch (const std::system_error& error) {
    diag("[kelvorane-node-ui] could not start the stderr reader: {}", error.what());
  }
}

nlohmann::ordered_json get_node_logs(const SharedNodeProcess& state) {
  auto held = state->lock();
  // Locks are taken in the order state, then buffer. The readers hold one at a time, so they
  // cannot deadlock with this.
  std::vector<std::string> copy = *held->logs->lock();
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (auto& entry : copy) out.push_back(std::move(entry));
  return out;
}

}  // namespace kel
