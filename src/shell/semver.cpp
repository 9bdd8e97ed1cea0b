/*
 * Parses version text by cutting parts off its end: the build part at the first plus, then the
 * pre-release at the first hyphen of what remains, then three numbers. The order matters because a
 * build part may contain hyphens: "1.2.3-rc.1+b-7" gives build "b-7", pre-release "rc.1" and the
 * numbers 1, 2 and 3. Each failure returns the same error, quoting the whole text.
 */
#include "shell/semver.h"

#include <fmt/format.h>

#include <charconv>

namespace kel::shell {

namespace {

// "0" passes, while "" and "01" fail. The digits are checked first because from_chars would stop
// at another character without an error; a value too large for 64 bits fails through its error
// code.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones of the pre-release part have no leading zero.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // Each pass checks one identifier. After a trailing dot the next part is empty, so "a." fails
  // just as "a..b" does.
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // With the rule on, "01" fails but "0" and "01a" pass; the build part is checked with it off,
    // so "01" is valid there.
    if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid semantic version \"{}\"", text)); };
  SemVer version;
  std::string_view rest = text;
  if (const auto plus = rest.find('+'); plus != rest.npos) {
    version.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return invalid();
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != rest.npos) {
    version.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) return invalid();
    rest = rest.substr(0, dash);
  }
  const auto dot1 = rest.find('.');
  const auto dot2 = dot1 == rest.npos ? rest.npos : rest.find('.', dot1 + 1);
  if (dot2 == rest.npos) return invalid();
  if (!parse_number(rest.substr(0, dot1), version.major) ||
      !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), version.minor) ||
      !parse_number(rest.substr(dot2 + 1), version.patch))
    return invalid();
  return version;
}

}  // namespace kel::shell
