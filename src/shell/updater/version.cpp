/*
 * Orders two parsed versions for the updater: the three numbers decide first, and only on a tie
 * are the pre-release strings split at their dots and compared piece by piece. Nothing is
 * converted to an integer there, so identifiers of any length work.
 */
#include "shell/updater/version.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kel::shell::updater {

namespace {

bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The result is never empty: "rc.1" gives "rc" and "1", and text without a dot gives itself.
std::vector<std::string_view> identifiers(std::string_view pre) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = pre.find('.');
    parts.push_back(pre.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    pre.remove_prefix(dot + 1);
  }
}

}  // namespace

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Compares two bools, where true is the greater: 1.0.0 has an empty `pre` and so ranks above
  // 1.0.0-rc.1. Two empty ones are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const auto x = identifiers(a.pre);
  const auto y = identifiers(b.pre);
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool xn = is_numeric(x[i]), yn = is_numeric(y[i]);
    // By size first, rc.9 ranks below rc.10; plain text order would put "10" before "9".
    if (xn && yn) {
      // Digit strings without leading zeros: the longer is the larger; no overflow possible.
      if (auto c = x[i].size() <=> y[i].size(); c != 0) return c;
      if (auto c = x[i] <=> y[i]; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x[i] <=> y[i]; c != 0) {
      return c;
    }
  }
  return x.size() <=> y.size();
}

}  // namespace kel::shell::updater
