// Semantic version numbers (major.minor.patch, optional pre-release and build parts).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kel::shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // without its "-"
  std::string build;  // without its "+"

  bool operator==(const SemVer&) const = default;
};

// Strict form: three numbers without leading zeros, then "-pre" and "+build" of dot-separated
// ASCII alphanumerics and hyphens. The error names the text that failed.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace kel::shell
