// Version numbers of the node package and the decision whether the installed copy is too old.
// Pure functions of their texts: no state, no files, no processes; callable from any thread.
#pragma once

#include <kelvorane/build_settings.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kel {

// The lowest node package version this application works with: the application's own version.
inline constexpr std::string_view MIN_NODE_CLI_VERSION = settings::version;

// The outcome of the freshness decision.
struct CliFreshness {
  struct UpdateNeeded {
    std::string installed;
    std::string target;  // only names the goal in the progress message
  };
  struct UpToDate {
    std::string installed;
  };
  struct Unknown {
    std::string detail;  // why no decision was possible
  };
  std::variant<UpdateNeeded, UpToDate, Unknown> value;
};

// Exactly three non-empty runs of ASCII digits separated by "." (leading zeros allowed).
bool is_semver(std::string_view text);

// a < b by major, minor, patch taken with the numeric-parts rule (missing parts count as 0).
bool semver_lt(std::string_view a, std::string_view b);

// The last line of a version query's output that is a bare version once escape sequences
// and surrounding white space are removed.
std::optional<std::string> extract_semver_line(std::string_view output);

// Exactly one of `latest` and `failure` is normally present (the registry's answer).
CliFreshness decide_cli_freshness(std::string_view installed, std::optional<std::string_view> latest,
                                  std::optional<std::string_view> failure, std::string_view floor);

// The text between double quotes with \" \\ \n \r \t \0 and \u{hex} for other control characters.
std::string quoted_text(std::string_view text);

}  // namespace kel
