// The chain query: one run of the node program with "chain-info", whose one marker line
// carries the wallet's balances, stake, rewards and the node's counters as a ChainInfo record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"
#include "commands/paths.h"
#include "platform/strict_json.h"

namespace kel {

// The record as the node program prints it and as the page receives it. The values are the
// node program's; nothing here computes with them.
struct ChainInfo {
  std::optional<std::string> wallet;
  double sol = 0;
  double klv = 0;
  double staked = 0;
  double rewards_pending = 0;
  bool stake_account_exists = false;
  std::int64_t stake_locked_until = 0;
  bool token_account_exists = false;
  bool coordinator_reachable = false;
  double vault_claimable_klv = 0;
  std::map<std::string, double> rewards_by_type;
  double presence_points = 0;
  double total_wins = 0;
  double total_submissions = 0;
  double unclaimed_klv = 0;
  double total_claimed_klv = 0;
  double canary_strikes = 0;
  double anomaly_warnings = 0;
  double attestation_failures = 0;
  std::optional<std::int32_t> tier;
  std::optional<std::string> node_name;
};

// Reads exactly one ChainInfo object (nothing but white space after it). Keys are exact; a key
// outside the record is skipped but must be well-formed; a repeated key, a missing required
// key, a wrong type or an integer out of range is a problem with its position in `text`.
std::expected<ChainInfo, strict_json::Problem> parse_chain_info(std::string_view text);

// The answer to the page: the 21 keys in record order, null for an absent optional value and
// for a number that is not finite.
nlohmann::ordered_json to_json(const ChainInfo& info);

inline constexpr std::string_view chain_info_marker = "__CHAIN_INFO__";
inline constexpr std::chrono::seconds chain_info_limit{30};

// What a run printed, turned into the answer: the record of the first marker line of
// standard output, or the error text (no marker line, or a payload that is not a ChainInfo).
CommandAnswer chain_info_from_output(std::string_view out, std::string_view err);

// One run of "chain-info" with the null device as input, ended within `limit` from its start
// (past it the child alone is killed). The record, or the error text.
CommandAnswer run_chain_info(std::chrono::milliseconds limit,
                             const SearchLocations& where = default_search_locations());

// The command: run_chain_info with the 30 s limit.
CommandAnswer fetch_chain_info();

}  // namespace kel
