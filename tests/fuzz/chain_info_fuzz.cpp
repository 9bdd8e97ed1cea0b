// The ChainInfo reader on any bytes: it never crashes; what it accepts is a JSON object that a
// lenient reader also accepts, holding every required key, with the same texts and integers;
// the record written for the page reads back to the same record (unless a number was not
// finite and was written as null); and the marker-line handling of a run's output answers
// either a record or one of its two error forms.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/chain_info.h"
#include "commands/node_command.h"
#include "commands/node_process.h"
#include "commands/paths.h"

// This program only parses: the runs of the node program that chain_info.cpp and wallet.cpp
// also hold are never reached from here.
namespace kel {
std::expected<process::SpawnOptions, std::string> build_node_command(const std::vector<std::string>&,
                                                                     const SearchLocations&) {
  std::abort();
}
const SearchLocations& default_search_locations() {
  std::abort();
}
std::filesystem::path kelvorane_home() {
  std::abort();
}
std::expected<void, std::string> write_password_to_stdin(UniqueFd, std::string_view) {
  std::abort();
}
}  // namespace kel

namespace {

constexpr std::string_view required_keys[] = {
    "sol",          "klv",          "staked",           "rewardsPending", "stakeAccountExists",
    "stakeLockedUntil", "tokenAccountExists", "coordinatorReachable", "vaultClaimableKlv",
    "presencePoints", "totalWins",  "totalSubmissions", "unclaimedKlv",   "totalClaimedKlv",
    "canaryStrikes", "anomalyWarnings", "attestationFailures"};

bool all_finite(const kel::ChainInfo& info) {
  for (const double value :
       {info.sol, info.klv, info.staked, info.rewards_pending, info.vault_claimable_klv, info.presence_points,
        info.total_wins, info.total_submissions, info.unclaimed_klv, info.total_claimed_klv, info.canary_strikes,
        info.anomaly_warnings, info.attestation_failures})
    if (!std::isfinite(value)) return false;
  return true;
}

void check_record(std::string_view input) {
  const auto info = kel::parse_chain_info(input);
  if (!info) {
    if (info.error().message.empty()) std::abort();
    return;
  }
  const auto lenient = nlohmann::json::parse(input, nullptr, false);
  if (lenient.is_discarded() || !lenient.is_object()) std::abort();
  for (const auto key : required_keys)
    if (!lenient.contains(std::string(key))) std::abort();
  if (lenient["stakeLockedUntil"] != info->stake_locked_until) std::abort();
  const auto optional_text = [&](const char* key, const std::optional<std::string>& value) {
    const auto found = lenient.find(key);
    if (found == lenient.end() || found->is_null()) return !value.has_value();
    return value.has_value() && *found == *value;
  };
  if (!optional_text("wallet", info->wallet) || !optional_text("nodeName", info->node_name)) std::abort();
  const auto tier = lenient.find("tier");
  if (tier == lenient.end() || tier->is_null() ? info->tier.has_value() : !info->tier || *tier != *info->tier)
    std::abort();

  const nlohmann::ordered_json written = kel::to_json(*info);
  if (written.size() != 21) std::abort();
  const auto again = kel::parse_chain_info(written.dump());
  if (!again) {
    // Only a number too large for a double was written as null, which no longer reads.
    if (all_finite(*info)) std::abort();
    return;
  }
  if (kel::to_json(*again) != written) std::abort();
}

void check_output(std::string_view output) {
  const auto answer = kel::chain_info_from_output(output, "");
  if (answer) {
    if (!answer->is_object() || answer->size() != 21) std::abort();
    return;
  }
  const std::string& text = answer.error();
  if (!text.starts_with("failed to parse chain-info payload: ") &&
      text != "chain-info produced no __CHAIN_INFO__ line (stderr: <empty>)")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_record(input);
  check_output(input);
  check_output("__CHAIN_INFO__ " + std::string(input));
  return 0;
}
