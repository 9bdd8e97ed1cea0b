// The pass-through: one run of an allow-listed node sub-command with arguments from the page,
// checked against strict rules before anything starts, in a process group of its own that is
// killed whole when the sub-command's time limit passes.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/host.h"
#include "commands/paths.h"

namespace kel {

// The answer of run_command. `output` is the child's whole standard output (empty when the
// sub-command was refused or did not finish); `error` null on success, else the reason.
struct CommandResult {
  bool success = false;
  std::string output;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const CommandResult& result);

// Nothing when the sub-command and its arguments are admitted, else the refusal message.
std::expected<void, std::string> validate_command_args(std::string_view command,
                                                       const std::vector<std::string>& args);
// One positional argument of `command`: not empty, at most 512 bytes, no leading "-", and only
// ASCII letters, digits and % & + - . / : = ? _.
std::expected<void, std::string> validate_positional(std::string_view arg, std::string_view command);
// A configuration flag of "config" and its value: a known flag, at most 512 bytes, no
// control characters (the value may hold blanks and any other character).
std::expected<void, std::string> validate_config_flag_value(std::string_view flag, std::string_view value);

// 120 s for the chain transactions, 30 s for every other name.
std::chrono::seconds timeout_for(std::string_view command);

// The validation, then one run of the sub-command ended within `limit` (counted from the end
// of the pass-phrase write; the write itself is bounded by the same limit). A CommandResult,
// or the text of build_node_command as the error when the node program cannot be located.
// With a pass phrase (also the empty one) it goes to the child's standard input; without one
// the child reads the null device.
CommandAnswer run_subcommand(std::string_view command, const std::vector<std::string>& args,
                             std::optional<std::string_view> password, std::chrono::milliseconds limit,
                             const SearchLocations& where = default_search_locations());

// The command: run_subcommand with the sub-command's own limit.
CommandAnswer run_command(std::string_view command, const std::vector<std::string>& args,
                          std::optional<std::string_view> password);

}  // namespace kel
