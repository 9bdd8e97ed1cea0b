// The wallet commands: create a wallet or check a pass phrase by one run of the node program,
// and test whether the wallet files are there. Also the text helpers that every one-shot run
// of the node program shares (lines, the known noise line, masking the pass phrase).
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
#include "platform/fd.h"
#include "platform/secret_text.h"

namespace kel {

// The answer of create_wallet and unlock_wallet: either the address, or a code and message.
struct WalletResult {
  bool success = false;
  std::optional<std::string> wallet_address;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

nlohmann::ordered_json to_json(const WalletResult& result);

struct WalletExistsResult {
  bool exists = false;
  std::string wallet_path;
  bool config_exists = false;
};

nlohmann::ordered_json to_json(const WalletExistsResult& result);

// ---- text helpers of the one-shot runs ----

// The lines of a text: split at each line feed, a carriage return before it dropped, and no
// empty last line after a final line feed (the empty text has no line).
std::vector<std::string_view> output_lines(std::string_view text);

// The text without the lines that contain the runtime's known noise, the rest joined with
// single line feeds (none at the end).
std::string strip_known_noise(std::string_view text);

// The text with every occurrence of the pass phrase (left to right, without overlap) replaced
// by "***"; a pass phrase shorter than 2 bytes leaves the text as it is.
std::string redact_password(std::string_view text, std::string_view password);

// The first wallet address announced in the text: the first word after "__WALLET_OK__" on a
// line, when it is Base58 for exactly 32 bytes. Only the first marker of a line and the first
// word after it are tried.
std::optional<std::string> extract_pubkey(std::string_view text);

// Writes the pass phrase and a line feed to a child's standard input with
// write_password_to_stdin, waiting at most until `deadline`. A child that never reads its input
// cannot hold the caller for longer: past the deadline the answer is a time-out (the caller then
// kills the child, which ends the write).
struct PassphraseWriteError {
  bool timed_out = false;
  std::string text;  // the error text of write_password_to_stdin when not timed out
};
std::expected<void, PassphraseWriteError> write_password_within(
    UniqueFd pipe, std::string_view password, std::chrono::steady_clock::time_point deadline);

// Moves a pass phrase read from the page into wiping storage and overwrites the source.
SecretText take_password(std::string& text);

// ---- the runs ----

struct CreateWalletRequest {
  std::string_view password;
  std::string_view node_name;
  std::optional<std::string> model, llm_url, llm_key;  // none or empty: the option is left out
};

inline constexpr std::chrono::seconds wallet_limit{30};

// The input checks, then one run of "wallet-create" / "wallet-verify". `limit` bounds the
// write of the pass phrase and, from the end of that write, the rest of the run; past it the
// child alone is killed. A WalletResult, or the text of build_node_command as the error.
CommandAnswer run_create_wallet(const CreateWalletRequest& request, std::chrono::milliseconds limit,
                                const SearchLocations& where = default_search_locations());
CommandAnswer run_unlock_wallet(std::string_view password, std::chrono::milliseconds limit,
                                const SearchLocations& where = default_search_locations());

// The commands, with the 30 s limit.
CommandAnswer create_wallet(const CreateWalletRequest& request);
CommandAnswer unlock_wallet(std::string_view password);
nlohmann::ordered_json wallet_exists();

}  // namespace kel
