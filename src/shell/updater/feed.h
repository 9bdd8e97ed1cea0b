// The release feed: one small JSON document that names the newest release.
//
//   {
//     "version": "0.9.0",
//     "notes": "What changed",
//     "pub_date": "2025-01-31T12:00:00Z",
//     "platforms": {
//       "linux-x86_64": { "url": "https://.../kelvorane-node-ui", "signature": "<Base64 of the .minisig
//       file>" }
//     }
//   }
//
// `version` and `platforms` are required; `notes` and `pub_date` may be left out; other keys
// and other platforms are ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kel::shell::updater {

// The platform key of this build's artifact.
inline constexpr std::string_view feed_platform = "linux-x86_64";

struct FeedArtifact {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file's text
};

struct Feed {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;
  std::optional<FeedArtifact> artifact;  // none when the release has no build for our platform
};

// The error says what is wrong with the document.
std::expected<Feed, std::string> parse_feed(std::string_view json_text);

}  // namespace kel::shell::updater
