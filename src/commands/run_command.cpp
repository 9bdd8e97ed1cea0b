/*
 * Admits a sub-command by name, argument count and argument content, then runs it once as a node
 * child process and turns the outcome into a JSON record. Validation comes before any process
 * work, so a refused call starts nothing. After the spawn, an optional pass phrase is written to
 * standard input first and the output is collected second, each step with its own deadline.
 * Refusals, spawn failures, timeouts and non-zero exits come back as a record with `success`
 * false; the error arm of the answer is kept for a node command that cannot be built.
 */
#include "commands/run_command.h"

#include <fmt/format.h>

#include <csignal>

#include "commands/node_command.h"
#include "commands/node_process.h"
#include "commands/wallet.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kel {

namespace {

// Counted in bytes, not characters, for positional arguments and config values alike.
constexpr std::size_t max_argument_bytes = 512;

// "--show" is listed although it takes no value; validate_command_args turns down the pair with a
// message of its own.
constexpr std::string_view config_flags[] = {"--show",        "--set-name",    "--set-model",
                                             "--set-llm-key", "--set-llm-url", "--set-rpc-url"};

constexpr std::string_view long_running[] = {"stake",         "unstake",         "deposit-sol",
                                             "deposit-klv",   "withdraw-sol",    "withdraw-klv",
                                             "claim-rewards", "claim-wo-rewards"};

bool is_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("%&+-./:=?_").find(c) != std::string_view::npos;
}

// A character below U+0020 or in U+007F..U+009F (the text is UTF-8).
bool has_control_character(std::string_view text) {
  // In UTF-8 the C1 controls are the byte C2 followed by 80 to 9F. C2 85 (U+0085) is found here,
  // while C2 A3 (the pound sign) passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

std::unexpected<std::string> refuse(std::string message) {
  return std::unexpected(std::move(message));
}

// Stops at the first bad argument and returns its message; an empty list passes, which
// "deposit-klv" without an amount relies on.
std::expected<void, std::string> all_positional(const std::vector<std::string>& args,
                                                std::string_view command) {
  for (const auto& arg : args) {
    if (auto checked = validate_positional(arg, command); !checked) return checked;
  }
  return {};
}

CommandResult failed(std::string error) {
  return CommandResult{false, "", std::move(error)};
}

// Fractions survive, so a limit of 1500 ms reads as "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

}  // namespace

nlohmann::ordered_json to_json(const CommandResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = result.success;
  out["output"] = result.output;
  // The key is present on success too, as null, so the record has the same three keys in both
  // cases.
  out["error"] = result.error ? nlohmann::ordered_json(*result.error) : nlohmann::ordered_json(nullptr);
  return out;
}

std::expected<void, std::string> validate_positional(std::string_view arg, std::string_view command) {
  // Has to come first: front() below is undefined on an empty view.
  if (arg.empty()) return refuse(fmt::format("Invalid {}: empty argument", command));
  if (arg.size() > max_argument_bytes) {
    return refuse(fmt::format("Invalid {}: argument exceeds {} bytes", command, max_argument_bytes));
  }
  if (arg.front() == '-') {
    return refuse(fmt::format(
        "Invalid {}: positional arguments must not start with '-' (would be parsed as a flag)", command));
  }
  // Works byte by byte, so a non-ASCII character fails on its first UTF-8 byte.
  for (const char c : arg) {
    if (!is_safe(c))
      return refuse(fmt::format("Invalid {}: argument contains characters outside the safe set", command));
  }
  return {};
}

// An empty value is admitted: only the flag name, the length and control characters are checked.
std::expected<void, std::string> validate_config_flag_value(std::string_view flag, std::string_view value) {
  bool known = false;
  for (const auto candidate : config_flags) known = known || candidate == flag;
  if (!known) return refuse(fmt::format("Invalid config flag: {}", flag));
  if (value.size() > max_argument_bytes) {
    return refuse(fmt::format("Invalid config value for {}: exceeds {} bytes", flag, max_argument_bytes));
  }
  if (has_control_character(value))
    return refuse(fmt::format("Invalid config value for {}: contains control characters", flag));
  return {};
}

// Names match exactly, case included, and the count is checked before the content, so a wrong
// count is what gets reported when both are wrong.
std::expected<void, std::string> validate_command_args(std::string_view command,
                                                       const std::vector<std::string>& args) {
  const std::size_t count = args.size();
  if (command == "stake" || command == "unstake" || command == "deposit-sol") {
    if (count != 1)
      return refuse(fmt::format("`{}` expects exactly 1 argument (amount); got {}", command, count));
    return all_positional(args, command);
  }
  if (command == "deposit-klv") {
    if (count > 1) return refuse(fmt::format("`{}` expects 0 or 1 argument; got {}", command, count));
    return all_positional(args, command);
  }
  if (command == "withdraw-sol" || command == "withdraw-klv") {
    if (count < 1 || count > 2)
      return refuse(fmt::format("`{}` expects 1 or 2 arguments; got {}", command, count));
    return all_positional(args, command);
  }
  if (command == "claim-rewards" || command == "claim-wo-rewards" || command == "export-key") {
    if (count != 0) return refuse(fmt::format("`{}` expects no arguments; got {}", command, count));
    return {};
  }
  if (command == "config") {
    if (count == 1) {
      if (args[0] != "--show") {
        return refuse(fmt::format("`config` with a single arg only accepts `--show`; got `{}`", args[0]));
      }
      return {};
    }
    if (count == 2) {
      // The general check runs first, so an unknown flag gets its own message. "--show" is a known
      // flag and passes it, which is why the next line has to catch it.
      if (auto checked = validate_config_flag_value(args[0], args[1]); !checked) return checked;
      if (args[0] == "--show") return refuse("`config --show` does not take a value");
      return {};
    }
    return refuse(fmt::format("`config` expects 1 or 2 arguments; got {}", count));
  }
  // Names that matched no branch end here, so a new sub-command stays refused until it gets a rule
  // above.
  return refuse(fmt::format("Command `{}` is not in the allowlist. Refusing to invoke.", command));
}

std::chrono::seconds timeout_for(std::string_view command) {
  for (const auto name : long_running) {
    if (name == command) return std::chrono::seconds(120);
  }
  return std::chrono::seconds(30);
}

CommandAnswer run_subcommand(std::string_view command, const std::vector<std::string>& args,
                             std::optional<std::string_view> password, std::chrono::milliseconds limit,
                             const SearchLocations& where) {
  if (auto admitted = validate_command_args(command, args); !admitted)
    return to_json(failed(std::move(admitted.error())));

  // The sub-command and each argument stay separate elements; nothing is joined into one command
  // line here.
  std::vector<std::string> node_args{std::string(command)};
  node_args.insert(node_args.end(), args.begin(), args.end());
  auto spawn_options = build_node_command(node_args, where);
  if (!spawn_options) return std::unexpected(std::move(spawn_options.error()));
  spawn_options->env.insert_or_assign("NODE_ENV", "production");
  spawn_options->stdout_mode = process::Stdio::pipe;
  spawn_options->stderr_mode = process::Stdio::pipe;
  // The null device gives the child an immediate end of input, so it cannot hang waiting for
  // someone to type. The variable on the next line is set under the same condition as the pipe,
  // and the two have to stay together.
  spawn_options->stdin_mode = password ? process::Stdio::pipe : process::Stdio::null;
  if (password) spawn_options->env.insert_or_assign("KELVORANE_PASSPHRASE_FROM_STDIN", "true");
  // Both timeout paths kill by group. Without a group of its own the child would share this
  // process's group.
  spawn_options->new_process_group = true;

  const std::string timeout_message =
      fmt::format("Command `{}` timed out after {}s.", command, seconds_text(limit));

  auto child = process::spawn(*spawn_options);
  if (!child) {
    return to_json(failed(fmt::format("Failed to run node CLI ({}): {}. Is Node.js installed?", command,
                                      os_error_text(child.error()))));
  }
  if (password) {
    // The deadline is a fixed point in time, so a child that reads slowly cannot stretch it. The
    // write end of the pipe is handed over with the call.
    auto written =
        write_password_within(child->take_stdin(), *password, std::chrono::steady_clock::now() + limit);
    if (!written) {
      if (written.error().timed_out) {
        // Not reaped yet, so the group id cannot belong to anyone else.
        (void)kill_process_group(static_cast<std::uint32_t>(child->pid()), SIGKILL);
        (void)child->kill(SIGKILL, process::KillScope::child);
        child->wait();
        return to_json(failed(timeout_message));
      }
      (void)child->kill(SIGKILL, process::KillScope::child);
      // A write that failed for a reason other than time answers with its own text instead of the
      // timeout message.
      return to_json(failed(std::move(written.error().text)));
    }
  }

  // A fresh deadline, not the rest of the first: with a limit of 30 s, a write that took 10 s
  // still leaves 30 s here, 40 s in all. The group scope reaches helpers the child has started.
  const auto output =
      process::collect(*child, std::chrono::steady_clock::now() + limit, process::KillScope::group);
  // Output gathered before the deadline is dropped, as a partial text could be taken for a full
  // one.
  if (output.timed_out) return to_json(failed(timeout_message));
  // On success standard error is discarded. A child without an exit code does not compare equal to
  // 0 and falls through to the failure below, which keeps its standard output and reports the
  // filtered standard error.
  if (output.status.code == 0) return to_json(CommandResult{true, utf8_lossy(output.out), std::nullopt});
  return to_json(CommandResult{false, utf8_lossy(output.out), strip_known_noise(utf8_lossy(output.err))});
}

CommandAnswer run_command(std::string_view command, const std::vector<std::string>& args,
                          std::optional<std::string_view> password) {
  // The limit in seconds converts to milliseconds without loss.
  return run_subcommand(command, args, password, timeout_for(command));
}

}  // namespace kel
