/*
 * Pins down the version rules used to decide whether the installed node CLI needs an update. Two
 * readings of a version exist side by side: is_semver is strict and accepts three plain numbers,
 * while semver_lt reads almost any text by skipping what is not a number. extract_semver_line
 * finds a version in program output, and decide_cli_freshness combines installed, latest and floor
 * versions into one of three results. Each test is a table, so a new rule is best added as a row.
 */
#include "commands/versions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kel {
namespace {

// The text is repeated here on purpose: raising the floor in the header must be matched by a
// change to this line.
TEST(Versions, FloorIsTheApplicationVersion) {
  EXPECT_EQ(MIN_NODE_CLI_VERSION, "0.8.97");
}

// Exactly three groups of ASCII digits joined by dots. Leading zeros and any length pass, because
// the digits are not converted to numbers; signs, prefixes, suffixes and surrounding white space
// do not.
TEST(Versions, IsSemver) {
  struct Case {
    const char* text;
    bool bare;
  };
  const Case cases[] = {
      {"0.8.97", true},  {"01.002.3", true}, {"123456789012345678901234.0.0", true},
      {"0.9", false},    {"1.2.3.4", false}, {"v1.2.3", false},
      {" 1.2.3", false}, {"1.2.3 ", false},  {"1.2.3-beta.1", false},
      {"1..3", false},   {".1.2", false},    {"1.2.", false},
      {"+1.2.3", false}, {"", false},        {"1.2.3\n", false},
      {"١.2.3", false},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(is_semver(c.text), c.bare) << c.text;
}

// The text is split at dots, parts that do not read as an unsigned 64-bit number are skipped, and
// missing places count as 0. So "1.0.0-beta.2" splits into 1, 0, "0-beta" and 2, which leaves 1,
// 0, 2. Skipping moves later numbers forward, which is why "1.x.3" is above 1.2.0.
TEST(Versions, SemverLt) {
  struct Case {
    const char* a;
    const char* b;
    bool lower;
  };
  const Case cases[] = {
      {"0.10.0", "0.9.9", false},
      {"0.9.9", "0.10.0", true},
      {"0.9.0", "0.9.0", false},
      {"00.9.0", "0.9.0", false},
      {"0.9.0", "00.9.0", false},
      {"0.8.96", "0.8.97", true},
      {"1.0.0", "0.99.99", false},
      {"1.x.3", "1.2.0", false},  // 1.x.3 reads as 1.3.0
      {"1.x.3", "1.3.1", true},
      {"1.0.0-beta.2", "1.0.1", false},  // 1.0.0-beta.2 reads as 1.0.2
      {"1.0.0-beta.2", "1.0.3", true},
      {"+1.+2.+3", "1.2.4", true},  // a single "+" before the digits reads
      {"++1.0.0", "0.0.1", true},   // "++1" does not: 0.0.0
      {"", "0.0.1", true},
      {"abc", "0.0.0", false},
      {"18446744073709551615.0.0", "0.0.0", false},
      {"18446744073709551616.5.0", "5.0.1", true},  // too large: skipped, so 5.0.0
      {"1.2", "1.2.0", false},
      {"1.2", "1.2.1", true},
      {"-1.2.3", "2.3.1", true},  // "-1" is skipped: 2.3.0
  };
  for (const auto& c : cases) EXPECT_EQ(semver_lt(c.a, c.b), c.lower) << c.a << " < " << c.b;
}

// Each line loses its terminal colour sequences and outer Unicode white space, and must then be a
// bare version as a whole. The last such line wins, not the highest version: 0.9.0 followed by
// 0.8.90 gives 0.8.90.
TEST(Versions, ExtractSemverLine) {
  struct Case {
    std::string output;
    std::optional<std::string> version;
  };
  // In one row the ESC stands in a literal of its own, because a \x escape takes all hex digits
  // that follow and would swallow the 0 of "0.9.1".
  const Case cases[] = {
      {"v0.9.1\n0.9.1\n", "0.9.1"},
      {"0.8.90\r\n0.9.0", "0.9.0"},
      {"0.9.0\n0.8.90\r\n", "0.8.90"},
      {"node 0.9.1\n", std::nullopt},
      {"0.9\n", std::nullopt},
      {"   0.9.1  \n", "0.9.1"},
      {"\t0.9.1\u00a0\u3000\n", "0.9.1"},
      {"\x1b[32m0.9.1\x1b[0m\n", "0.9.1"},
      {"\x1b[1;32m 0.9.1 \x1b[39;49m", "0.9.1"},
      {"\x1b"
       "0.9.1",
       "0.9.1"},                     // an ESC without "[" is dropped alone
      {"\x1b[0.9.1", std::nullopt},  // an unfinished sequence swallows the rest
      {"", std::nullopt},
      {"\n\n", std::nullopt},
      {"banner\n1.2.3\nlog line\n", "1.2.3"},
      {"1.2.3\r", "1.2.3"},
      {"\xff\n2.0.0\n", "2.0.0"},  // bytes that are not UTF-8 do not stop the search
  };
  for (const auto& c : cases) EXPECT_EQ(extract_semver_line(c.output), c.version) << c.output;
}

TEST(Versions, QuotedText) {
  EXPECT_EQ(quoted_text("0.9"), "\"0.9\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is passed because the text contains a NUL, at which a plain C string would end.
  EXPECT_EQ(quoted_text(std::string("\n\r\t\0", 4)), "\"\\n\\r\\t\\0\"");
  EXPECT_EQ(quoted_text("\x1b[0m\x7f"), "\"\\u{1b}[0m\\u{7f}\"");
  // U+0085 is a control character and is escaped by its code point, while the printable letter
  // after it stays.
  EXPECT_EQ(quoted_text("\u0085é"), "\"\\u{85}é\"");
}

using F = CliFreshness;

// Flattens the three alternatives into one line, so that the table can hold plain texts. The last
// step uses std::get, which throws if a further alternative is added and not handled here.
std::string describe(const CliFreshness& f) {
  if (const auto* u = std::get_if<F::UpdateNeeded>(&f.value))
    return "update " + u->installed + " -> " + u->target;
  if (const auto* u = std::get_if<F::UpToDate>(&f.value)) return "up-to-date " + u->installed;
  return "unknown " + std::get<F::Unknown>(f.value).detail;
}

// The installed version is checked first, then the floor. Below the floor an update is always due,
// to the higher of floor and latest: 0.8.96 with latest 0.8.95 goes to 0.8.97, and a failed lookup
// does not matter. At or above the floor the latest version decides; without one the result is
// unknown, with the failure text unchanged or a default.
TEST(Versions, DecideCliFreshness) {
  struct Case {
    const char* installed;
    std::optional<std::string_view> latest;
    std::optional<std::string_view> failure;
    const char* floor;
    std::string expected;
  };
  const std::string_view failure = "npm registry request failed: connection refused";
  // The latest version is not held to the strict form: "1.0.0-beta.2" still counts as newer than
  // 0.9.0 and is passed on as the target word for word.
  const Case cases[] = {
      // installed below the floor
      {"0.8.96", "0.9.0", std::nullopt, "0.8.97", "update 0.8.96 -> 0.9.0"},
      {"0.8.96", "0.8.97", std::nullopt, "0.8.97", "update 0.8.96 -> 0.8.97"},
      {"0.8.96", "0.8.95", std::nullopt, "0.8.97", "update 0.8.96 -> 0.8.97"},
      {"0.8.96", std::nullopt, failure, "0.8.97", "update 0.8.96 -> 0.8.97"},
      {"0.8.96", std::nullopt, std::nullopt, "0.8.97", "update 0.8.96 -> 0.8.97"},
      // equal or higher
      {"0.8.97", "0.8.97", std::nullopt, "0.8.97", "up-to-date 0.8.97"},
      {"0.9.2", "0.9.1", std::nullopt, "0.8.97", "up-to-date 0.9.2"},
      {"0.8.97", "0.9.0", std::nullopt, "0.8.97", "update 0.8.97 -> 0.9.0"},
      {"0.9.0", "1.0.0-beta.2", std::nullopt, "0.8.97", "update 0.9.0 -> 1.0.0-beta.2"},
      {"0.9.0", std::nullopt, failure, "0.8.97", std::string("unknown ") + std::string(failure)},
      {"0.9.0", std::nullopt, "  spaced detail \n", "0.8.97", "unknown   spaced detail \n"},
      {"0.9.0", std::nullopt, std::nullopt, "0.8.97", "unknown npm registry unreachable"},
      // malformed inputs, installed first
      {"0.9", "1.0.0", std::nullopt, "0.8.97", "unknown installed CLI reported malformed semver: \"0.9\""},
      {"v0.9.0", "1.0.0", std::nullopt, "x", "unknown installed CLI reported malformed semver: \"v0.9.0\""},
      {"0.9.0", "1.0.0", std::nullopt, "0.8",
       "unknown UI floor (MIN_NODE_CLI_VERSION) is malformed: \"0.8\""},
      {"0.9.0", "1.0.0", std::nullopt, "a\"b",
       "unknown UI floor (MIN_NODE_CLI_VERSION) is malformed: \"a\\\"b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(decide_cli_freshness(c.installed, c.latest, c.failure, c.floor)), c.expected)
        << c.installed << " floor " << c.floor;
}

}  // namespace
}  // namespace kel
