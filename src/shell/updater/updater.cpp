/*
 * Carries an update from the feed to the installed executable in two separate calls. check()
 * compares the feed's version with the running one and hands back an Update made of unverified
 * strings. download_and_install() takes that Update and does not rely on check() having judged it:
 * it tests the signature, version and file name first, then downloads into a staged file, hashes
 * it and commits it last. A failure at any step returns a message before commit() is reached.
 */
#include "shell/updater/updater.h"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "platform/http.h"
#include "shell/updater/feed.h"
#include "shell/updater/install.h"
#include "shell/updater/minisign.h"
#include "shell/updater/version.h"

namespace kel::shell::updater {

namespace {

using namespace std::chrono_literals;

// The feed gets a limit on its whole duration, the download only one on silence: a large file on a
// slow line may take far longer than 30 s as long as bytes keep coming.
constexpr auto feed_time_limit = 30s;
constexpr auto download_stall_limit = 30s;

bool is_success(long status) {
  return status >= 200 && status < 300;
}

// What the release's trusted comment vouches for: "version:0.9.0 file:kelvorane-node-ui".
// Fields are separated by blanks or tabs; fields without a colon and unknown keys are ignored.
struct TrustedFields {
  std::string version;
  std::string file;
};

// A repeated "version" or "file" makes the whole comment unusable instead of letting the first or
// last one win, so a signed comment has a single reading. "timestamp:1 version:0.9.0 file:app"
// yields 0.9.0 and app; "version:0.9.0" alone yields none.
std::optional<TrustedFields> parse_trusted_comment(std::string_view comment) {
  std::optional<std::string> version, file;
  bool repeated = false;
  std::size_t at = 0;
  while (at < comment.size()) {
    const auto start = comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    // For the last field the search finds no blank and returns npos, which min() turns into the
    // comment's length.
    const auto end = std::min(comment.find_first_of(" \t", start), comment.size());
    const auto field = comment.substr(start, end - start);
    at = end;
    // Split at the first colon, so a value may hold more of them: "file:a:b" names the file "a:b".
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = field.substr(0, colon);
    const auto value = std::string(field.substr(colon + 1));
    if (key == "version") {
      repeated |= version.has_value();
      version = value;
    } else if (key == "file") {
      repeated |= file.has_value();
      file = value;
    }
  }
  if (repeated || !version || !file || version->empty() || file->empty()) return std::nullopt;
  return TrustedFields{std::move(*version), std::move(*file)};
}

// The last segment of the address's path, without query or fragment ("" when there is none).
std::string file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = url.find("://");
  const auto path_start = url.find('/', scheme_end == std::string_view::npos ? 0 : scheme_end + 3);
  if (path_start == std::string_view::npos) return {};
  return std::string(url.substr(url.rfind('/') + 1));
}

std::string refused(std::string_view reason) {
  return fmt::format("The update was refused: {}. Nothing was installed.", reason);
}

}  // namespace

std::expected<std::optional<Update>, std::string> check(const UpdaterSettings& settings) {
  // Parsed before the request, so an unusable running version fails without touching the network.
  const auto current = parse_semver(settings.current_version);
  if (!current) return std::unexpected(fmt::format("The running version is not usable: {}", current.error()));

  http::Request request;
  request.url = settings.feed_url;
  request.total_timeout = feed_time_limit;
  request.allow_http = settings.allow_http;
  request.headers = {"Accept: application/json"};
  const auto response = http::get(request);
  if (!response) {
    return std::unexpected(
        fmt::format("Could not fetch the release feed {}: {}", settings.feed_url, response.error().text));
  }
  if (!is_success(response->status)) {
    return std::unexpected(fmt::format("The release feed {} answered {}", settings.feed_url,
                                       http::status_text(response->status)));
  }
  auto feed = parse_feed(response->body);
  if (!feed) return std::unexpected(fmt::format("The release feed is not valid: {}", feed.error()));
  const auto offered = parse_semver(feed->version);
  if (!offered) return std::unexpected(fmt::format("The release feed is not valid: {}", offered.error()));
  // An equal version counts as no update, and so does a missing artifact. Both are a success
  // holding an empty optional, which callers must tell apart from an error. Running 1.0.0-rc.1
  // with 1.0.0 offered goes on to the Update.
  if (compare_precedence(*offered, *current) <= 0 || !feed->artifact) return std::optional<Update>();
  return Update{std::move(feed->version), std::move(feed->notes), std::move(feed->pub_date),
                std::move(feed->artifact->url), std::move(feed->artifact->signature)};
}

std::expected<void, std::string> download_and_install(const UpdaterSettings& settings, const Update& update,
                                                      const DownloadProgress& progress) {
  // Comes first so that an executable that cannot be replaced is reported before any signature
  // work or download.
  const auto target = install_target(settings.executable);
  if (!target) return std::unexpected(target.error());

  const auto key = parse_public_key_file_base64(settings.public_key);
  if (!key) return std::unexpected(fmt::format("The updater's public key is not usable: {}", key.error()));
  const auto current = parse_semver(settings.current_version);
  if (!current) return std::unexpected(fmt::format("The running version is not usable: {}", current.error()));

  // Everything the signature vouches for apart from the file's bytes is checked before the
  // download: the feed itself is not signed, so the version that counts is the signed one.
  const auto signature = parse_signature_file_base64(update.signature);
  if (!signature)
    return std::unexpected(refused(fmt::format("its signature is unreadable: {}", signature.error())));
  if (auto envelope = verify_signature_envelope(*key, *signature); !envelope) {
    return std::unexpected(refused(envelope.error()));
  }
  const auto trusted = parse_trusted_comment(signature->trusted_comment);
  if (!trusted) {
    return std::unexpected(refused(fmt::format(
        "its trusted comment \"{}\" does not name a version and a file", signature->trusted_comment)));
  }
  // Compares the text, not the precedence, so even versions that differ only in their build part
  // are refused.
  if (trusted->version != update.version) {
    return std::unexpected(
        refused(fmt::format("its signature is for version {}, but the feed offers version {}",
                            trusted->version, update.version)));
  }
  // Tested again on the signed version because the Update comes from the caller. It keeps an older
  // release, whose signature is still genuine, from being installed over a newer one.
  const auto signed_version = parse_semver(trusted->version);
  if (!signed_version || compare_precedence(*signed_version, *current) <= 0) {
    return std::unexpected(refused(fmt::format("version {} is not newer than the running version {}",
                                               trusted->version, settings.current_version)));
  }
  // The address comes from the unsigned feed. Matching its file name with the signed one stops
  // another file of the same release, signed with the same key, from being taken for this one.
  const auto file = file_name_of(update.url);
  if (trusted->file != file) {
    return std::unexpected(refused(fmt::format(
        "its signature is for the file \"{}\", but the download is \"{}\"", trusted->file, file)));
  }

  // A rename works only within one filesystem, which is why the download is staged next to the
  // target and not in a temporary directory.
  auto staged = stage_beside(*target);
  if (!staged) return std::unexpected(staged.error());

  http::Request request;
  request.url = update.url;
  request.stall_timeout = download_stall_limit;
  request.allow_http = settings.allow_http;
  request.progress = progress;
  const auto response = http::get_to_fd(request, staged->fd());
  if (!response) {
    // A failed write is a local problem, such as a full disk, so its message concerns the target
    // and not the address.
    if (response.error().kind == http::ErrorKind::write_failed) {
      return std::unexpected(write_failure_text(*target, response.error().text));
    }
    return std::unexpected(
        fmt::format("The update could not be downloaded from {}: {}. Nothing was installed.", update.url,
                    response.error().text));
  }
  // The body of an error answer would fail the hash check anyway; testing the status first reports
  // the real cause.
  if (!is_success(response->status)) {
    return std::unexpected(fmt::format("The update download from {} answered {}. Nothing was installed.",
                                       update.url, http::status_text(response->status)));
  }

  // Hashes what the staged file now holds, not the bytes as they arrived, so the check covers the
  // content that commit() installs.
  const auto hash = hash_fd(staged->fd());
  if (!hash) return std::unexpected(write_failure_text(*target, hash.error()));
  // The last gate: up to here only the signature's own claims were checked, not the downloaded
  // bytes.
  if (auto verified = verify_file_hash(*key, *signature, *hash); !verified) {
    return std::unexpected(refused(verified.error()));
  }
  return commit(*staged, *target);
}

// The address, signature and date stay on the native side.
nlohmann::ordered_json update_json(const Update& update) {
  return {{"version", update.version}, {"notes", update.notes}};
}

}  // namespace kel::shell::updater
