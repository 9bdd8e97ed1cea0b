/*
 * Runs one child process under a process-wide lock and turns its two output pipes into host
 * events. The command spawns the child, gives each pipe to a pool task of its own, then waits for
 * the exit status and emits the closing event. Marked lines of standard output are parsed strictly
 * and sent on as progress records, while its other lines and standard error become log events.
 * Each task owns its pipe and a copy of the host, so it can outlive the call that started it.
 */
#include "commands/python_deps.h"

#include <fmt/format.h>

#include <memory>

#include "commands/node_command.h"
#include "commands/node_output.h"
#include "platform/diag.h"
#include "platform/process.h"
#include "platform/strict_json.h"
#include "platform/task_pool.h"
#include "platform/text.h"

namespace kel {

std::mutex PYTHON_INSTALL_LOCK;

namespace {

void emit_log_line(const Host& host, std::string_view level, std::string message) {
  emit_event(host, "node-log", to_json(LogLine{log_timestamp(), std::string(level), std::move(message)}));
}

// Every line of the stream, as valid UTF-8, until it ends or cannot be read.
template <typename Handle>
void for_each_line(int fd, Handle handle) {
  // The reader borrows the descriptor, so the caller's UniqueFd has to stay open until the loop
  // ends.
  LineReader reader(fd);
  int error = 0;
  while (auto line = reader.next(error)) handle(utf8_lossy(*line));
}

}  // namespace

nlohmann::ordered_json to_json(const PythonInstallProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = progress.phase;
  out["status"] = progress.status;
  out["message"] = progress.message;
  return out;
}

std::expected<PythonInstallProgress, std::string> parse_python_install_progress(std::string_view text) {
  using strict_json::Problem;
  auto doc = strict_json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object)
    return std::unexpected(Problem{strict_json::invalid_type(doc->value, "struct PythonInstallProgress"),
                                   strict_json::position_at(text, doc->end)}
                               .text());
  PythonInstallProgress record;
  struct Field {
    std::string_view key;
    std::string* value;
    bool seen = false;
  };
  // These entries point into `record`, which therefore has to stay in place until the loops are
  // done.
  Field fields[] = {{"phase", &record.phase}, {"status", &record.status}, {"message", &record.message}};
  for (const auto& member : doc->members) {
    for (auto& field : fields) {
      if (member.key != field.key) continue;
      const auto at = strict_json::position_at(text, member.end);
      // Tested before the type, so a second "phase" that holds a number is reported as a
      // duplicate, not as a wrong type.
      if (field.seen) return std::unexpected(Problem{strict_json::duplicate_field(field.key), at}.text());
      if (!member.value.is_string())
        return std::unexpected(Problem{strict_json::invalid_type(member.value, "a string"), at}.text());
      *field.value = member.value.get<std::string>();
      field.seen = true;
    }
  }
  // Absent keys are reported in table order: `{}` names "phase" first.
  for (const auto& field : fields) {
    if (!field.seen)
      return std::unexpected(
          Problem{strict_json::missing_field(field.key), strict_json::position_at(text, doc->end)}.text());
  }
  return record;
}

void read_install_deps_stdout(UniqueFd pipe, const Host& host) {
  for_each_line(pipe.get(), [&](std::string line) {
    if (!line.starts_with(install_progress_marker)) {
      emit_log_line(host, "info", std::move(line));
      return;
    }
    // A view into `line`, valid only within this call of the handler.
    const std::string_view rest = std::string_view(line).substr(install_progress_marker.size());
    auto record = parse_python_install_progress(rest);
    // A malformed record costs only its own line: it goes to the diagnostics, no event is sent,
    // and reading goes on.
    if (!record) {
      diag("[install_python_deps] failed to parse progress line: {} ({})", record.error(), rest);
      return;
    }
    emit_event(host, "python-install-progress", to_json(*record));
  });
}

void read_install_deps_stderr(UniqueFd pipe, const Host& host) {
  for_each_line(pipe.get(), [&](std::string line) { emit_log_line(host, "warn", std::move(line)); });
}

CommandAnswer install_python_deps(const Host& host, const SearchLocations& where) {
  // A second caller blocks here until the first install has ended. The early returns below release
  // the lock through its destructor.
  std::unique_lock lock(PYTHON_INSTALL_LOCK);
  auto command = build_node_command({"install-deps"}, where);
  if (!command) return std::unexpected(std::move(command.error()));
  command->env.insert_or_assign(std::string("CI"), std::string("1"));
  command->stdin_mode = process::Stdio::inherit;
  command->stdout_mode = process::Stdio::pipe;
  command->stderr_mode = process::Stdio::pipe;
  auto child = process::spawn(*command);
  if (!child)
    return std::unexpected(
        fmt::format("Failed to spawn install-deps process: {}", os_error_text(child.error())));

  // The readers are not waited for: lines still on their way may follow the final event.
  auto out = std::make_shared<UniqueFd>(child->take_stdout());
  auto err = std::make_shared<UniqueFd>(child->take_stderr());
  // The shared_ptr keeps the closure copyable and lets its const body move the descriptor out.
  // Both readers have to be running before the wait below: a child that fills an undrained pipe
  // blocks in its write and would never exit.
  spawn_task([out, host] { read_install_deps_stdout(std::move(*out), host); });
  spawn_task([err, host] { read_install_deps_stderr(std::move(*err), host); });

  const process::ExitStatus status = child->wait();
  if (status.success()) {
    emit_event(host, "python-install-progress",
                 to_json(PythonInstallProgress{"complete", "done", "Python deps install finished"}));
    lock.unlock();
    return nlohmann::ordered_json("install-deps completed successfully");
  }
  // A child that ended without an exit code is reported as -1.
  const std::string text = fmt::format("install-deps exited with code {}", status.code.value_or(-1));
  emit_event(host, "python-install-progress", to_json(PythonInstallProgress{"complete", "error", text}));
  // Released after the closing event, so the next install cannot start before this one has
  // announced its end.
  lock.unlock();
  return std::unexpected(text);
}

}  // namespace kel
