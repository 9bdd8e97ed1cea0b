/*
 * Checks a JSON parser that returns either a document or an error whose text ends in a line and
 * column. For a top-level object the document also lists the members in source order, so repeated
 * keys stay visible, while nested repeats collapse to the last value. Most cases pair an input
 * with its exact value or message, so a change in wording or position fails a test. The final test
 * covers the helpers that word missing, repeated or mistyped fields.
 */
#include "platform/strict_json.h"

#include <gtest/gtest.h>

namespace kel {
namespace {

using nlohmann::json;

TEST(StrictJson, Values) {
  // Integers keep their exact type up to 18446744073709551615. One more turns into a floating
  // point number. A number too small to represent becomes 0.0, whereas one too large is refused in
  // the Refusals test.
  const struct {
    std::string text;
    json expected;
  } cases[] = {
      {" {\"a\": [1, -2, 3.5, true, null, \"x\"]} \n", json{{"a", {1, -2, 3.5, true, nullptr, "x"}}}},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"-9223372036854775808", json(std::int64_t(-9223372036854775807 - 1))},
      {"18446744073709551616", json(18446744073709551616.0)},
      {"1e-400", json(0.0)},
      {"123.0e-330", json(0.0)},
      {"0.000001e-320", json(0.0)},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", json("\u00e9\U0001F600\n\"\\/")},
      {R"({"k": {"x": 1, "x": 2}})", json{{"k", {{"x", 2}}}}},  // nested: the last value wins
      {"[]", json::array()},
      {"{}", json::object()},
  };
  for (const auto& c : cases) {
    const auto doc = strict_json::parse(c.text);
    ASSERT_TRUE(doc) << c.text << ": " << doc.error().text();
    EXPECT_EQ(doc->value, c.expected) << c.text;
    // nlohmann compares numbers by value across types, so 1 equals 1.0 and only the type check
    // tells them apart.
    EXPECT_EQ(doc->value.type(), c.expected.type()) << c.text;
  }
}

TEST(StrictJson, TopLevelMembersKeepRepeats) {
  const std::string text = "{\"pid\": 1,\n \"source\": \"ui\", \"pid\": 2}";
  const auto doc = strict_json::parse(text);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_object);
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].key, "pid");
  EXPECT_EQ(doc->members[2].value, 2);
  const auto at = strict_json::position_at(text, doc->members[1].end);
  EXPECT_EQ(at.line, 2u);
  EXPECT_EQ(at.column, 16u);
  EXPECT_EQ(doc->end, text.size());
}

TEST(StrictJson, Refusals) {
  // Columns count from 1. Input that stops too early is reported one past its last character, as
  // with "1." at column 3. Nesting is accepted to 128 levels, so the 129th bracket is refused.
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 6"},
      {"-1234.5e306", "number out of range at line 1 column 12"},
      {"\"a\tb\"", "control character in string at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"tru", "expected value at line 1 column 1"},
      {"\"\xff\"", "invalid UTF-8 at line 1 column 1"},
      {std::string(200, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    const auto doc = strict_json::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().text(), c.problem) << c.text;
  }
}

TEST(StrictJson, RecordTexts) {
  EXPECT_EQ(strict_json::missing_field("pid"), "missing field `pid`");
  EXPECT_EQ(strict_json::duplicate_field("pid"), "duplicate field `pid`");
  // The value is shown along with its kind, strings in double quotes and numbers in backticks. The
  // expected type is passed through as given, so callers add their own article.
  EXPECT_EQ(strict_json::invalid_type(json("x"), "u32"), "invalid type: string \"x\", expected u32");
  EXPECT_EQ(strict_json::invalid_type(json(-1), "u32"), "invalid type: integer `-1`, expected u32");
  EXPECT_EQ(strict_json::invalid_type(json(1.5), "u32"), "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(strict_json::invalid_type(json(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(strict_json::describe(json::array()), "sequence");
  EXPECT_EQ(strict_json::describe(json::object()), "map");
  EXPECT_EQ(strict_json::describe(json(true)), "boolean `true`");
}

}  // namespace
}  // namespace kel
