/*
 * Runs the node command "chain-info" under a time limit and turns the marked line of its standard
 * output into JSON for the caller. Control goes from fetch_chain_info through run_chain_info to
 * chain_info_from_output, which parses the payload into a ChainInfo and encodes that again with
 * to_json. Parsing is driven by a table that ties each JSON key to a typed pointer into the
 * ChainInfo being filled, so the type checks live in one visitor. The first failure ends the work
 * and comes back as message text; parse problems also carry a position in the payload.
 */
#include "commands/chain_info.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <variant>

#include "commands/node_command.h"
#include "commands/wallet.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kel {

namespace {

using nlohmann::json;
using strict_json::Problem;

// Where a field's value goes, with the type it must have.
using Target = std::variant<double*, bool*, std::int64_t*, std::optional<std::int32_t>*,
                            std::optional<std::string>*, std::map<std::string, double>*>;

// One row of the parsing table. The target points into a ChainInfo owned by the caller, so a row
// is usable only while that object stays alive and in place.
struct Field {
  std::string_view key;
  Target target;
  bool required;
};

// Row order matters for messages: when several required keys are absent, the first one in this
// table is reported. A key marked false may be absent, and its member then keeps the value
// ChainInfo starts with.
std::vector<Field> fields_of(ChainInfo& info) {
  return {
      {"wallet", &info.wallet, false},
      {"sol", &info.sol, true},
      {"klv", &info.klv, true},
      {"staked", &info.staked, true},
      {"rewardsPending", &info.rewards_pending, true},
      {"stakeAccountExists", &info.stake_account_exists, true},
      {"stakeLockedUntil", &info.stake_locked_until, true},
      {"tokenAccountExists", &info.token_account_exists, true},
      {"coordinatorReachable", &info.coordinator_reachable, true},
      {"vaultClaimableKlv", &info.vault_claimable_klv, true},
      {"rewardsByType", &info.rewards_by_type, false},
      {"presencePoints", &info.presence_points, true},
      {"totalWins", &info.total_wins, true},
      {"totalSubmissions", &info.total_submissions, true},
      {"unclaimedKlv", &info.unclaimed_klv, true},
      {"totalClaimedKlv", &info.total_claimed_klv, true},
      {"canaryStrikes", &info.canary_strikes, true},
      {"anomalyWarnings", &info.anomaly_warnings, true},
      {"attestationFailures", &info.attestation_failures, true},
      {"tier", &info.tier, false},
      {"nodeName", &info.node_name, false},
  };
}

// Integers are accepted as well as fractions, so 5 and 5.0 both give 5.0. Integers beyond 2^53 may
// be rounded by the conversion.
std::optional<double> as_number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// An integer value within [min, max], or the problem's message.
template <typename Int>
std::expected<Int, std::string> as_integer(const json& value, std::string_view expected) {
  // The library's is_number_integer is also true for unsigned values, so those are excluded here
  // and get their own range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    const auto n = value.get<std::int64_t>();
    if (n >= std::numeric_limits<Int>::min() && n <= std::numeric_limits<Int>::max())
      return static_cast<Int>(n);
  } else if (value.is_number_unsigned()) {
    // Read as unsigned, so that a value such as 9223372036854775808 is compared as it is instead
    // of wrapping to a negative number and passing the check.
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(n);
  } else {
    // Fractional numbers land here too: 3.0 is a type error for an integer field, not a 3.
    return std::unexpected(strict_json::invalid_type(value, expected));
  }
  // Reached only by integers outside the range of Int, for example 2147483648 when Int is
  // std::int32_t.
  return std::unexpected(
      fmt::format("invalid value: {}, expected {}", strict_json::describe(value), expected));
}

// Stores one member's value, or answers the problem's message.
std::expected<void, std::string> store(const Target& target, const json& value) {
  // Needs one overload for each alternative of Target; std::visit does not compile if an added
  // pointer type has none.
  struct Visitor {
    const json& value;
    std::expected<void, std::string> operator()(double* out) const {
      auto number = as_number(value);
      if (!number) return std::unexpected(strict_json::invalid_type(value, "f64"));
      *out = *number;
      return {};
    }
    std::expected<void, std::string> operator()(bool* out) const {
      if (!value.is_boolean()) return std::unexpected(strict_json::invalid_type(value, "a boolean"));
      *out = value.get<bool>();
      return {};
    }
    std::expected<void, std::string> operator()(std::int64_t* out) const {
      auto n = as_integer<std::int64_t>(value, "i64");
      if (!n) return std::unexpected(std::move(n.error()));
      *out = *n;
      return {};
    }
    std::expected<void, std::string> operator()(std::optional<std::int32_t>* out) const {
      // An explicit null is valid for the optional fields and clears the member, while the plain
      // number, boolean and map targets refuse null.
      if (value.is_null()) {
        out->reset();
        return {};
      }
      auto n = as_integer<std::int32_t>(value, "i32");
      if (!n) return std::unexpected(std::move(n.error()));
      *out = *n;
      return {};
    }
    std::expected<void, std::string> operator()(std::optional<std::string>* out) const {
      if (value.is_null()) {
        out->reset();
        return {};
      }
      if (!value.is_string()) return std::unexpected(strict_json::invalid_type(value, "a string"));
      *out = value.get<std::string>();
      return {};
    }
    std::expected<void, std::string> operator()(std::map<std::string, double>* out) const {
      // The reader keeps the last value of a key repeated inside a nested object.
      if (!value.is_object()) return std::unexpected(strict_json::invalid_type(value, "a map"));
      // Filled separately and moved at the end, so a bad entry leaves the target map untouched.
      std::map<std::string, double> entries;
      for (const auto& [key, entry] : value.items()) {
        auto number = as_number(entry);
        if (!number) return std::unexpected(strict_json::invalid_type(entry, "f64"));
        entries[key] = *number;
      }
      *out = std::move(entries);
      return {};
    }
  };
  return std::visit(Visitor{value}, target);
}

// JSON has no notation for NaN or infinity, so such values become null.
json number_or_null(double value) {
  return std::isfinite(value) ? json(value) : json(nullptr);
}

template <typename T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Fractions of a second are kept: 1500 ms gives "1.5".
std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

}  // namespace

// Members are handled in document order and the first problem wins. Unknown keys are skipped
// without an error.
std::expected<ChainInfo, Problem> parse_chain_info(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!doc->is_object) {
    return std::unexpected(Problem{strict_json::invalid_type(doc->value, "struct ChainInfo"),
                                   strict_json::position_at(text, doc->end)});
  }
  ChainInfo info;
  // The rows hold pointers into info, so info must not be moved or replaced until parsing is done.
  const std::vector<Field> fields = fields_of(info);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& member : doc->members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (member.key != fields[i].key) continue;
      const auto at = strict_json::position_at(text, member.end);
      // Tested before the value is stored, so {"sol":1,"sol":"x"} is reported as a duplicate and
      // not as a wrong type.
      if (seen[i]) return std::unexpected(Problem{strict_json::duplicate_field(member.key), at});
      seen[i] = true;
      if (auto stored = store(fields[i].target, member.value); !stored) {
        return std::unexpected(Problem{std::move(stored.error()), at});
      }
      break;
    }
  }
  // Runs after all members are read, so a wrong type or a duplicate is reported ahead of a missing
  // key. For {} the message names "sol", because "wallet" is not required.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return std::unexpected(
          Problem{strict_json::missing_field(fields[i].key), strict_json::position_at(text, doc->end)});
    }
  }
  return info;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the output. Empty optionals are written as null rather than left out.
nlohmann::ordered_json to_json(const ChainInfo& info) {
  nlohmann::ordered_json rewards = nlohmann::ordered_json::object();
  for (const auto& [key, value] : info.rewards_by_type) rewards[key] = number_or_null(value);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["wallet"] = value_or_null(info.wallet);
  out["sol"] = number_or_null(info.sol);
  out["klv"] = number_or_null(info.klv);
  out["staked"] = number_or_null(info.staked);
  out["rewardsPending"] = number_or_null(info.rewards_pending);
  out["stakeAccountExists"] = info.stake_account_exists;
  out["stakeLockedUntil"] = info.stake_locked_until;
  out["tokenAccountExists"] = info.token_account_exists;
  out["coordinatorReachable"] = info.coordinator_reachable;
  out["vaultClaimableKlv"] = number_or_null(info.vault_claimable_klv);
  out["rewardsByType"] = std::move(rewards);
  out["presencePoints"] = number_or_null(info.presence_points);
  out["totalWins"] = number_or_null(info.total_wins);
  out["totalSubmissions"] = number_or_null(info.total_submissions);
  out["unclaimedKlv"] = number_or_null(info.unclaimed_klv);
  out["totalClaimedKlv"] = number_or_null(info.total_claimed_klv);
  out["canaryStrikes"] = number_or_null(info.canary_strikes);
  out["anomalyWarnings"] = number_or_null(info.anomaly_warnings);
  out["attestationFailures"] = number_or_null(info.attestation_failures);
  out["tier"] = value_or_null(info.tier);
  out["nodeName"] = value_or_null(info.node_name);
  return out;
}

// The first line containing the marker decides the result: if its payload does not parse, later
// lines are not tried. Error output is used only when no line has the marker.
CommandAnswer chain_info_from_output(std::string_view out, std::string_view err) {
  const std::string stdout_text = utf8_lossy(out);
  for (const std::string_view line : output_lines(stdout_text)) {
    const auto marker = line.find(chain_info_marker);
    if (marker == std::string_view::npos) continue;
    // Text before the marker is dropped, so the marker need not start the line.
    const std::string_view payload = trim_unicode(line.substr(marker + chain_info_marker.size()));
    auto info = parse_chain_info(payload);
    if (!info)
      return std::unexpected(fmt::format("failed to parse chain-info payload: {}", info.error().text()));
    return to_json(*info);
  }
  // The cleaned text stays in a local variable because the view taken below must remain valid
  // until the message is formatted.
  const std::string cleaned = strip_known_noise(utf8_lossy(err));
  const auto lines = output_lines(cleaned);
  const std::string_view last = lines.empty() ? std::string_view("<empty>") : lines.back();
  return std::unexpected(fmt::format("chain-info produced no __CHAIN_INFO__ line (stderr: {})", last));
}

// The result depends on the time limit and the printed text; the child's exit status is not
// consulted here.
CommandAnswer run_chain_info(std::chrono::milliseconds limit, const SearchLocations& where) {
  auto command = build_node_command({"chain-info"}, where);
  if (!command) return std::unexpected(std::move(command.error()));
  // With a null stdin the child cannot wait for input from this process's own stdin.
  command->stdin_mode = process::Stdio::null;
  command->stdout_mode = process::Stdio::pipe;
  command->stderr_mode = process::Stdio::pipe;
  // Taken before the spawn, so starting the process counts against the limit. The steady clock
  // keeps wall-clock changes from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto child = process::spawn(*command);
  if (!child) return std::unexpected(fmt::format("spawn failed: {}", os_error_text(child.error())));
  const process::Output output = process::collect(*child, deadline, process::KillScope::child);
  // A timeout discards whatever was collected, even if the marked line had already arrived.
  if (output.timed_out)
    return std::unexpected(fmt::format("chain-info timed out after {}s", seconds_text(limit)));
  return chain_info_from_output(output.out, output.err);
}

CommandAnswer fetch_chain_info() {
  return run_chain_info(chain_info_limit);
}

}  // namespace kel
