/*
 * Finds a version number in command output and decides whether an installed version is current,
 * outdated or impossible to judge. Two readings of a version work side by side: a strict one that
 * accepts exactly three dot-separated digit groups, and a tolerant one that pulls out up to three
 * numbers for comparison. The decision applies the strict test to the installed version and the
 * floor before comparing them, since the tolerant reading would turn nonsense into zeros.
 * Functions here keep no state between calls.
 */
#include "commands/versions.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "commands/node_output.h"
#include "platform/text.h"

namespace kel {

namespace {

// A piece reads as a number: one or more digits, optionally after a single "+", within 64 bits.
std::optional<std::uint64_t> read_number(std::string_view piece) {
  // Only one sign is dropped: "+7" gives 7, while "++7" and "+" give nothing.
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  for (char c : piece)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // Only digits are left at this point, so the conversion can fail only by overflow, as for
  // 18446744073709551616.
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Major, minor and patch: the first three pieces that read as numbers; missing ones are 0.
std::array<std::uint64_t, 3> numeric_parts(std::string_view text) {
  std::array<std::uint64_t, 3> parts{0, 0, 0};
  std::size_t found = 0;
  // Pieces that are not numbers are skipped without using up a place: "1.x.2.3" gives 1, 2, 3, and
  // "v1.2.3" gives 2, 3, 0.
  while (found < parts.size()) {
    const std::size_t dot = text.find('.');
    if (const auto n = read_number(text.substr(0, dot))) parts[found++] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

bool is_semver(std::string_view text) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // Catches an empty text, a doubled dot as in "1..3" and a trailing dot.
    if (piece.empty()) return false;
    for (char c : piece)
      if (c < '0' || c > '9') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 3;
}

bool semver_lt(std::string_view a, std::string_view b) {
  // Arrays compare element by element as numbers, so 1.9.0 is less than 1.10.0, which a text
  // comparison would get wrong.
  return numeric_parts(a) < numeric_parts(b);
}

std::optional<std::string> extract_semver_line(std::string_view output) {
  // Declared outside the branch because `output` may become a view into it for the rest of the
  // function.
  std::string decoded;
  if (!is_valid_utf8(output)) {
    decoded = utf8_lossy(output);
    output = decoded;
  }
  std::optional<std::string> candidate;
  while (!output.empty()) {
    const std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string cleaned = strip_ansi(line);
    const std::string_view trimmed = trim_unicode(cleaned);
    // The whole line has to be a version, so "npm 1.2.3" does not count. A later match replaces an
    // earlier one, which lets banner lines come first.
    if (is_semver(trimmed)) candidate = std::string(trimmed);
    if (lf == std::string_view::npos) break;
    output.remove_prefix(lf + 1);
  }
  return candidate;
}

CliFreshness decide_cli_freshness(std::string_view installed, std::optional<std::string_view> latest,
                                  std::optional<std::string_view> failure, std::string_view floor) {
  using F = CliFreshness;
  if (!is_semver(installed))
    return {F::Unknown{fmt::format("installed CLI reported malformed semver: {}", quoted_text(installed))}};
  if (!is_semver(floor))
    return {F::Unknown{fmt::format("UI floor (MIN_NODE_CLI_VERSION) is malformed: {}", quoted_text(floor))}};
  // Tested before `latest`, so an install below the floor needs an update even when the newest
  // version is unknown. With 1.0.0 installed and a floor of 1.2.0, a latest of 1.1.0 gives the
  // target 1.2.0, and a latest of 1.3.0 gives 1.3.0.
  if (semver_lt(installed, floor)) {
    const bool latest_reaches_floor = latest && !semver_lt(*latest, floor);
    return {F::UpdateNeeded{std::string(installed), std::string(latest_reaches_floor ? *latest : floor)}};
  }
  if (latest) {
    if (semver_lt(installed, *latest)) return {F::UpdateNeeded{std::string(installed), std::string(*latest)}};
    return {F::UpToDate{std::string(installed)}};
  }
  // `failure` matters only here, when the floor is met and no latest version is known.
  return {F::Unknown{failure ? std::string(*failure) : std::string("npm registry unreachable")}};
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // `continue` moves the outer loop to the next byte, past the general control-character test
    // below.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // Skips the second byte of the pair, which would otherwise be copied alone and break the
      // UTF-8.
      ++i;
    } else {
      // Longer characters pass through byte by byte and stay whole.
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kel
