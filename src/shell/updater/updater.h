// The application updater: asks the release feed whether a newer release exists, and
// downloads, verifies and installs it. Both entry points block (network, disk); call them from
// a worker thread. Only the page starts them: no native code checks for updates on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kel::shell::updater {

struct UpdaterSettings {
  std::string feed_url;              // settings::release_feed_url
  std::string public_key;            // settings::updater_pubkey (Base64 of the key file)
  std::string current_version;       // the running application's version
  bool allow_http = false;           // settings::test_features: plain-http feeds in tests
  std::filesystem::path executable;  // the running executable, recorded at start-up
};

// An offered release, as the feed describes it. Nothing in it is trusted until the download's
// signature (and the version and file its trusted comment names) has been verified.
struct Update {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// Bytes downloaded so far, and the download's length when the server announced one.
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// None when the feed's release is not newer than the running one, or has no build for this
// platform. Fetching the feed takes at most 30 s.
std::expected<std::optional<Update>, std::string> check(const UpdaterSettings& settings);

// Downloads the update beside the running executable (aborted when no byte arrives for 30 s),
// verifies its minisign signature against the compiled-in key, and renames it over the
// executable. On any failure the running executable is left as it was.
std::expected<void, std::string> download_and_install(const UpdaterSettings& settings, const Update& update,
                                                      const DownloadProgress& progress);

// What the page reads of an offered update: {"version": ..., "notes": ...}, in that order.
nlohmann::ordered_json update_json(const Update& update);

}  // namespace kel::shell::updater
