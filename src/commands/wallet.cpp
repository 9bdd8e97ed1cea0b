/*
 * Turns one wallet request into one run of the node program, and what that run prints into a
 * WalletResult as JSON. The run functions check the input and fill a WalletRun; run_wallet then
 * starts the child, sends the pass phrase through standard input, collects the output, logs a
 * masked extract and hands the text to classify_create or classify_unlock. The verdict rests on
 * marker words in the output, while the exit code is only logged. The one state shared between
 * threads belongs to a single write_password_within call and has its own mutex. wallet_exists
 * starts no process and only looks at the disk.
 */
#include "commands/wallet.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands/node_command.h"
#include "commands/node_process.h"
#include "platform/base58.h"
#include "platform/diag.h"
#include "platform/process.h"
#include "platform/secret_text.h"
#include "platform/text.h"

namespace kel {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view known_noise = "bigint: Failed to load bindings, pure JS will be used";
constexpr std::string_view wallet_marker = "__WALLET_OK__";

template <typename T>
ordered_json value_or_null(const std::optional<T>& value) {
  // An absent value becomes JSON null, so the key is still present in the answer.
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool is_continuation(char c) {
  // UTF-8 continuation bytes have the top bits 10 (0x80 to 0xBF), so counting the other bytes
  // counts code points.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += is_continuation(c) ? 0 : 1;
  return count;
}

// The first `limit` code points of a valid UTF-8 text.
std::string_view first_code_points(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    // Tested before counting, so the cut falls at the start of a code point and not inside one:
    // "aéb" with limit 2 stops at index 3 and gives "aé", which is 3 bytes.
    if (count == limit) return text.substr(0, i);
    ++count;
  }
  return text;
}

// Length of the UTF-8 sequence that begins with `lead` (1 for a stray byte).
std::size_t sequence_length(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// The text up to its first white-space character (Unicode White_Space).
std::string_view first_word(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Clamped to the bytes left, because a lead byte near the end can announce more bytes than the
    // text still holds.
    const std::size_t length = std::min(sequence_length(text[i]), text.size() - i);
    // A character that trims to nothing is white space. A text that begins with one gives an empty
    // word, which is why extract_pubkey trims first.
    if (trim_unicode(text.substr(i, length)).empty()) return text.substr(0, i);
    i += length;
  }
  return text;
}

// Double quotes around the text, with backslash escapes for the quote, the backslash and every
// control character, so that any output fits on one diagnostic line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t length = std::min(sequence_length(text[i]), text.size() - i);
    if (length == 2 && b == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {  // U+0080..U+009F
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
    } else if (length > 1) {
      out.append(text.substr(i, length));
    } else if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == 0) {
      out += "\\0";
    } else if (b < 0x20 || b == 0x7F) {
      out += fmt::format("\\u{:04x}", b);
    } else {
      out += static_cast<char>(b);
    }
    i += length;
  }
  out += '"';
  return out;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  // Counted as a double so that fractions survive: 1500 ms gives "1.5".
  return fmt::format("{}", std::chrono::duration<double>(limit).count());
}

// Leaves the address empty, as success leaves code and message empty, so a result built by these
// two never holds both.
WalletResult failure(std::string code, std::string message) {
  return WalletResult{false, std::nullopt, std::move(code), std::move(message)};
}

WalletResult success(std::string address) {
  return WalletResult{true, std::move(address), std::nullopt, std::nullopt};
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

enum class Run { create, unlock };

// One run as run_wallet needs it. The pass phrase and the other secrets are views, so their
// storage must outlive the run; the pass phrase is kept out of args because it travels through
// standard input.
struct WalletRun {
  Run run;
  std::vector<std::string> args;
  std::string_view password;
  // Secrets besides the pass phrase that must not reach the diagnostic line (the API key).
  std::vector<std::string_view> also_redacted;
};

// The order decides: the two known error words win over an address, and an address wins over any
// error line. Only when none of these is found does standard error supply the message.
WalletResult classify_create(std::string_view combined, std::string_view cleaned_err) {
  if (contains(combined, "WALLET_ALREADY_EXISTS")) {
    return failure("WALLET_ALREADY_EXISTS",
                   "A wallet already exists. Unlock with your existing password instead.");
  }
  if (contains(combined, "PASSWORD_TOO_SHORT")) {
    return failure("PASSWORD_TOO_SHORT", "Password must be at least 8 characters.");
  }
  if (auto address = extract_pubkey(combined)) return success(std::move(*address));
  const auto lines = output_lines(cleaned_err);
  // Searched from the end, so that the last line with an error word becomes the message when there
  // are several.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (contains(*it, "ERROR") || contains(*it, "Error")) return failure("CREATE_FAILED", std::string(*it));
  }
  return failure("CREATE_FAILED",
                 fmt::format("Wallet creation failed. stderr: {}", trim_unicode(cleaned_err)));
}

WalletResult classify_unlock(std::string_view combined, std::string_view cleaned_err) {
  if (contains(combined, "INVALID_PASSWORD")) return failure("INVALID_PASSWORD", "Incorrect password.");
  if (contains(combined, "WALLET_NOT_FOUND"))
    return failure("WALLET_NOT_FOUND", "No wallet found. Create one first.");
  if (auto address = extract_pubkey(combined)) return success(std::move(*address));
  const auto lines = output_lines(cleaned_err);
  // Standard error can be empty here even if the child wrote to it, since the known noise line is
  // already gone; the placeholder keeps the message readable.
  const std::string_view last = lines.empty() ? std::string_view("<empty>") : lines.back();
  return failure("UNKNOWN", fmt::format("Failed to verify wallet. stderr: {}", last));
}

// Masking must come first. Cutting at 400 code points could leave part of a secret that no longer
// matches, and quoting would change a secret that contains a quote or backslash, so it would not
// be found.
std::string diagnostic_text(std::string_view text, const WalletRun& run) {
  std::string redacted = redact_password(text, run.password);
  for (const auto secret : run.also_redacted) redacted = redact_password(redacted, secret);
  return quoted(first_code_points(redacted, 400));
}

CommandAnswer run_wallet(const WalletRun& run, std::chrono::milliseconds limit,
                         const SearchLocations& where) {
  auto command = build_node_command(run.args, where);
  // The only path that answers with an error value; every later failure is a WalletResult with a
  // code.
  if (!command) return std::unexpected(std::move(command.error()));
  // Replaces a value the environment map may already hold, which a plain insert would leave in
  // place.
  command->env.insert_or_assign("KELVORANE_PASSPHRASE_FROM_STDIN", "true");
  command->stdin_mode = process::Stdio::pipe;
  command->stdout_mode = process::Stdio::pipe;
  command->stderr_mode = process::Stdio::pipe;

  const std::string timeout_message =
      run.run == Run::create
          ? fmt::format("wallet-create timed out after {}s.", seconds_text(limit))
          : fmt::format("wallet-verify timed out after {}s. Check Console.app for the node CLI log.",
                        seconds_text(limit));

  auto child = process::spawn(*command);
  if (!child) {
    return to_json(failure("SPAWN_FAILED", fmt::format("Failed to run node CLI. Is Node.js installed? {}",
                                                       os_error_text(child.error()))));
  }
  auto written =
      write_password_within(child->take_stdin(), run.password, std::chrono::steady_clock::now() + limit);
  // The child is killed on either failure. On a time-out this also ends the helper thread, whose
  // blocked write fails once the reading end is gone.
  if (!written) {
    (void)child->kill(SIGKILL, process::KillScope::child);
    if (written.error().timed_out) {
      child->wait();
      return to_json(failure("TIMEOUT", timeout_message));
    }
    return to_json(failure("STDIN_WRITE_FAILED", std::move(written.error().text)));
  }

  // The deadline is counted afresh after the write, so with a 30 s limit the two waits together
  // can last close to 60 s.
  const auto output =
      process::collect(*child, std::chrono::steady_clock::now() + limit, process::KillScope::child);
  if (output.timed_out) return to_json(failure("TIMEOUT", timeout_message));

  // Made valid UTF-8 first, because first_code_points and the JSON answer both depend on it.
  const std::string out = utf8_lossy(output.out);
  const std::string cleaned_err = strip_known_noise(utf8_lossy(output.err));
  // The line feed keeps an unfinished last line of standard output apart from the first line of
  // standard error; without it, an address at the end would run into the following text and fail
  // to decode.
  const std::string combined = out + "\n" + cleaned_err;

  diag("[kelvorane-node-ui] {} exit={} stdout={} stderr={}",
       run.run == Run::create ? "create_wallet" : "unlock_wallet",
       output.status.code ? fmt::format("Some({})", *output.status.code) : std::string("None"),
       diagnostic_text(out, run), diagnostic_text(cleaned_err, run));

  return to_json(run.run == Run::create ? classify_create(combined, cleaned_err)
                                        : classify_unlock(combined, cleaned_err));
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  // Any stat failure counts as absent, including a directory that may not be searched. Links are
  // followed, so a link to a missing file is absent too.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ordered_json to_json(const WalletResult& result) {
  ordered_json out = ordered_json::object();
  out["success"] = result.success;
  out["wallet_address"] = value_or_null(result.wallet_address);
  out["error_code"] = value_or_null(result.error_code);
  out["error_message"] = value_or_null(result.error_message);
  return out;
}

ordered_json to_json(const WalletExistsResult& result) {
  ordered_json out = ordered_json::object();
  out["exists"] = result.exists;
  out["wallet_path"] = result.wallet_path;
  out["config_exists"] = result.config_exists;
  return out;
}

// The lines are views into the text, which must outlive them. "a\r\n\nb\r" gives "a", "" and
// "b\r": the last carriage return stays because no line feed follows it.
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string strip_known_noise(std::string_view text) {
  std::string out;
  // A flag rather than a test for empty output: when the first kept line is itself empty, its line
  // feed must still be written.
  bool first = true;
  for (const std::string_view line : output_lines(text)) {
    if (contains(line, known_noise)) continue;
    if (!first) out += '\n';
    out.append(line);
    first = false;
  }
  return out;
}

std::string redact_password(std::string_view text, std::string_view password) {
  // An empty pass phrase would match at position 0 without consuming anything and loop forever; a
  // single byte would mask ordinary letters all over the text. As an example of the normal case,
  // "aa" in "aaa" gives "***a".
  if (password.size() < 2) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const auto at = text.find(password);
    if (at == std::string_view::npos) break;
    out.append(text.substr(0, at));
    out += "***";
    text.remove_prefix(at + password.size());
  }
  out.append(text);
  return out;
}

std::optional<std::string> extract_pubkey(std::string_view text) {
  for (const std::string_view line : output_lines(text)) {
    const auto at = line.find(wallet_marker);
    if (at == std::string_view::npos) continue;
    const std::string_view word = first_word(trim_unicode(line.substr(at + wallet_marker.size())));
    const auto bytes = base58_decode(word, 32);
    // A marker line whose word fails this test does not end the search; later lines are still
    // tried.
    if (bytes && bytes->size() == 32) return std::string(word);
  }
  return std::nullopt;
}

std::expected<void, PassphraseWriteError> write_password_within(
    UniqueFd pipe, std::string_view password, std::chrono::steady_clock::time_point deadline) {
  // The write itself may wait on a full pipe for as long as the child does not read, so it
  // runs on a thread of its own, which owns the pipe and its copy of the pass phrase. When the
  // deadline passes, the caller kills the child; the write then fails and the thread ends.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::expected<void, std::string> result;
  };
  // Held by both sides, because the caller may return at the deadline while the detached thread
  // still has its result to store.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, pipe = std::move(pipe), secret = SecretText(password)]() mutable {
      auto result = write_password_to_stdin(std::move(pipe), secret.view());
      // Cleared as soon as the write is over, before the waiting caller is told.
      secret.clear();
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done = true;
      shared->done_changed.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to write with (the pipe is closed with the unstarted job).
    return std::unexpected(PassphraseWriteError{
        false,
        fmt::format("failed to write passphrase to child stdin: {}", os_error_text(error.code().value()))});
  }
  std::unique_lock lock(shared->mutex);
  // The condition covers a write that finished before the wait began, as well as spurious
  // wake-ups.
  if (!shared->done_changed.wait_until(lock, deadline, [&] { return shared->done; })) {
    return std::unexpected(PassphraseWriteError{true, {}});
  }
  if (!shared->result) return std::unexpected(PassphraseWriteError{false, std::move(shared->result.error())});
  return {};
}

// The order matters: copy, overwrite the bytes, then clear. Clearing alone would only reset the
// length and leave the characters in memory.
SecretText take_password(std::string& text) {
  SecretText secret(text);
  wipe_bytes(text.data(), text.size());
  text.clear();
  return secret;
}

CommandAnswer run_create_wallet(const CreateWalletRequest& request, std::chrono::milliseconds limit,
                                const SearchLocations& where) {
  // Counts characters, not bytes: "pässwör" has 9 bytes but 7 code points and is refused. The code
  // and message equal those classify_create gives when the node program refuses.
  if (code_points(request.password) < 8) {
    return to_json(failure("PASSWORD_TOO_SHORT", "Password must be at least 8 characters."));
  }
  // Trimmed for this test only; the name is passed on exactly as given.
  if (trim_unicode(request.node_name).empty())
    return to_json(failure("INVALID_NAME", "Node name is required."));
  WalletRun run{
      Run::create, {"wallet-create", "--name", std::string(request.node_name)}, request.password, {}};
  const std::pair<const char*, const std::optional<std::string>*> options[] = {
      {"--model", &request.model}, {"--llm-url", &request.llm_url}, {"--llm-key", &request.llm_key}};
  for (const auto& [flag, value] : options) {
    if (!*value || (*value)->empty()) continue;
    run.args.push_back(flag);
    run.args.push_back(**value);
  }
  // The view points into the request, which outlives the run. An empty key does no harm here, as
  // redact_password leaves the text alone for it.
  if (request.llm_key) run.also_redacted.push_back(*request.llm_key);
  return run_wallet(run, limit, where);
}

CommandAnswer run_unlock_wallet(std::string_view password, std::chrono::milliseconds limit,
                                const SearchLocations& where) {
  // Only emptiness is checked, without the 8-character rule of creation, so a short pass phrase is
  // judged by the node program.
  if (password.empty()) return to_json(failure("EMPTY_PASSWORD", "Password is required."));
  return run_wallet(WalletRun{Run::unlock, {"wallet-verify"}, password, {}}, limit, where);
}

CommandAnswer create_wallet(const CreateWalletRequest& request) {
  return run_create_wallet(request, wallet_limit);
}

CommandAnswer unlock_wallet(std::string_view password) {
  return run_unlock_wallet(password, wallet_limit);
}

ordered_json wallet_exists() {
  const fs::path home = kelvorane_home();
  const fs::path wallet = home / "wallet.json";
  // The path is reported whether or not the file exists, and made valid UTF-8 because the JSON
  // library throws when it serialises other bytes.
  return to_json(WalletExistsResult{path_exists(wallet), utf8_lossy(wallet.native()),
                                    path_exists(home / "config.json")});
}

}  // namespace kel
