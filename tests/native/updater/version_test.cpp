/*
 * Checks the version ordering that decides whether a release counts as newer, by parsing pairs of
 * version strings and comparing their precedence.
 */
#include "shell/updater/version.h"

#include <gtest/gtest.h>

namespace kel::shell::updater {
namespace {

// Dereferences both parse results unchecked, so pass only valid versions.
std::strong_ordering order(std::string_view a, std::string_view b) {
  return compare_precedence(*parse_semver(a), *parse_semver(b));
}

TEST(VersionPrecedence, FollowsSemanticVersioning) {
  // Each version ranks below the next one.
  const char* ascending[] = {
      "0.8.96",      "0.8.97-alpha",  "0.8.97-alpha.1", "0.8.97-alpha.beta",
      "0.8.97-beta", "0.8.97-beta.2", "0.8.97-beta.11", "0.8.97-rc.1",
      "0.8.97",      "0.8.98",        "0.9.0",          "0.10.0",
      "1.0.0",       "2.0.0",         "10.0.0",
  };
  // Compares neighbours in both directions. Comparing as text would fail at beta.2 against beta.11
  // and at 0.9.0 against 0.10.0.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_EQ(order(ascending[i], ascending[i + 1]), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(order(ascending[i + 1], ascending[i]), std::strong_ordering::greater) << ascending[i];
  }
}

TEST(VersionPrecedence, IgnoresBuildMetadata) {
  EXPECT_EQ(order("0.8.97+linux", "0.8.97"), std::strong_ordering::equal);
  EXPECT_EQ(order("0.8.97-rc.1+a", "0.8.97-rc.1+b"), std::strong_ordering::equal);
}

TEST(VersionPrecedence, ComparesLongNumericIdentifiersWithoutOverflow) {
  // Both numbers exceed 64 bits, and the smaller starts with the larger digit, so neither integer
  // conversion nor plain text comparison would do.
  EXPECT_EQ(order("1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000"),
            std::strong_ordering::less);
}

}  // namespace
}  // namespace kel::shell::updater
