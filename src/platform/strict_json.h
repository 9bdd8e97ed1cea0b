// A strict JSON reader for records: exactly one JSON value (RFC 8259) with nothing but
// white space after it, whose top-level object keeps every entry in order, repeated keys
// included, so that a record reader can refuse a repeated field, a missing field or a value of
// the wrong type with a precise description and position.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kel::strict_json {

// A place in the text: line and column both count from 1; the column counts bytes.
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct Problem {
  std::string message;  // e.g. "trailing characters", "missing field `pid`"
  Position position;
  // The message followed by " at line L column C".
  std::string text() const;
};

// One entry of the top-level object.
struct Member {
  std::string key;
  nlohmann::json value;  // nested objects keep the last value of a repeated key
  std::size_t end = 0;   // byte offset just after the value
};

struct Document {
  nlohmann::json value;         // the whole value (for an object: last value of each key)
  std::vector<Member> members;  // the top-level object's entries in order; empty otherwise
  bool is_object = false;
  std::size_t end = 0;  // byte offset just after the value
};

// Nesting deeper than this is refused rather than exhausting the stack.
inline constexpr std::size_t max_depth = 128;

std::expected<Document, Problem> parse(std::string_view text);

Position position_at(std::string_view text, std::size_t offset);

// Texts for record readers.
std::string missing_field(std::string_view key);    // "missing field `key`"
std::string duplicate_field(std::string_view key);  // "duplicate field `key`"
// "invalid type: string \"abc\", expected u32": what was found, then what was expected.
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// "string \"abc\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const nlohmann::json& value);

}  // namespace kel::strict_json
