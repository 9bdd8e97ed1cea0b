/*
 * Reads one JSON text by recursive descent into a nlohmann value, and words the messages for
 * refused input. parse() checks the UTF-8 first, then document() enters object() or any(), which
 * dispatches on the next byte and recurses through containers. The methods share the cursor pos_:
 * they leave it just past what they consumed, or at the point of failure, where fail() turns it
 * into a line and column. The first failure ends the parse and is passed up unchanged.
 */
#include "platform/strict_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/text.h"

namespace kel::strict_json {

namespace {

using nlohmann::json;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Document, Problem> document() {
    Document doc;
    skip_white_space();
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '{') {
      doc.is_object = true;
      // Only the outermost object gets a member list; nested ones are read through any(), which
      // passes null.
      auto value = object(1, &doc.members);
      if (!value) return std::unexpected(std::move(value.error()));
      doc.value = std::move(*value);
    } else {
      auto value = any(1);
      if (!value) return std::unexpected(std::move(value.error()));
      doc.value = std::move(*value);
    }
    // Taken before trailing white space is skipped, so `{}` followed by a newline gives 2.
    doc.end = pos_;
    skip_white_space();
    if (!at_end()) return fail("trailing characters");
    return doc;
  }

 private:
  using Result = std::expected<json, Problem>;

  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check: callers must rule out at_end() first.
  char peek() const { return text_[pos_]; }

  // The position is computed from pos_ at the moment of the call, so the cursor must still stand
  // where the problem is to be reported.
  std::unexpected<Problem> fail(std::string message) const {
    return std::unexpected(Problem{std::move(message), position_at(text_, pos_)});
  }

  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  Result any(std::size_t depth) {
    skip_white_space();
    if (at_end()) return fail("EOF while parsing a value");
    switch (peek()) {
      case '{':
        return object(depth, nullptr);
      case '[':
        return array(depth);
      case '"': {
        auto text = string();
        if (!text) return std::unexpected(std::move(text.error()));
        return json(std::move(*text));
      }
      case 't':
        return literal("true", json(true));
      case 'f':
        return literal("false", json(false));
      case 'n':
        return literal("null", json(nullptr));
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
        return fail("expected value");
    }
  }

  // Does not look at what follows the word: in `truex` the x is left for the caller, which refuses
  // it as a trailing character or a missing separator.
  Result literal(std::string_view word, json value) {
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return value;
  }

  Result object(std::size_t depth, std::vector<Member>* members) {
    // The outermost container has depth 1. This bound keeps hostile nesting from exhausting the
    // stack, since each level is a recursive call; scalars inside the deepest container are still
    // accepted.
    if (depth > max_depth) return fail("recursion limit exceeded");
    ++pos_;  // '{'
    json result = json::object();
    skip_white_space();
    // An empty object can close only here. After a comma the loop demands a key, so `{"a":1,}`
    // fails with "key must be a string".
    if (!at_end() && peek() == '}') {
      ++pos_;
      return result;
    }
    for (;;) {
      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') return fail("key must be a string");
      auto key = string();
      if (!key) return std::unexpected(std::move(key.error()));
      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      auto value = any(depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      // Must precede the next line, which moves the value away. The list keeps repeated keys that
      // the JSON object merges: `{"a":1,"a":2}` records both members, with offsets 6 and 12 just
      // past their values, while result holds only the later 2.
      if (members != nullptr) members->push_back(Member{*key, *value, pos_});
      result[*key] = std::move(*value);
      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return result;
      }
      return fail("expected `,` or `}`");
    }
  }

  Result array(std::size_t depth) {
    if (depth > max_depth) return fail("recursion limit exceeded");
    ++pos_;  // '['
    json result = json::array();
    skip_white_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return result;
    }
    for (;;) {
      // A `]` right after a comma reaches any() and is refused as "expected value", so arrays take
      // no trailing comma either.
      auto value = any(depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      result.push_back(std::move(*value));
      skip_white_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return result;
      }
      return fail("expected `,` or `]`");
    }
  }

  std::optional<unsigned> hex4() {
    // pos_ never exceeds the text size, so the subtraction cannot wrap.
    if (text_.size() - pos_ < 4) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        return std::nullopt;
    }
    // Moves only on success, so a bad digit is reported at the first of the four places, just
    // after the u.
    pos_ += 4;
    return value;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which string() ensures. The lead
  // byte carries the top bits and each following byte six more: 0xE9 becomes C3 A9.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::expected<std::string, Problem> string() {
    ++pos_;  // '"'
    std::string out;
    for (;;) {
      if (at_end()) return fail("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // The cast matters where char is signed: the bytes of multi-byte characters would otherwise
      // be negative and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return fail("EOF while parsing a string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return fail("invalid escape");
          char32_t cp = *unit;
          // A low surrogate is legal only as the second half of a pair, and that half is consumed
          // below, so meeting one here means it stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            auto low = hex4();
            if (!low) return fail("invalid escape");
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            // Each half supplies ten bits above 0x10000: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600, written as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back so the position names the unknown escape letter, not the byte after it.
          --pos_;
          return fail("invalid escape");
      }
    }
  }

  bool digit_here() const { return !at_end() && peek() >= '0' && peek() <= '9'; }

  Result number() {
    // The scan below enforces the JSON grammar before any conversion, because from_chars is laxer:
    // it would accept 01 or 1. as well.
    const std::size_t start = pos_;
    bool integral = true;
    if (peek() == '-') ++pos_;
    if (!digit_here()) return fail("invalid number");
    if (peek() == '0') {
      ++pos_;
      // A leading zero must be the whole integer part: 0, 0.5 and 0e1 pass, 01 does not.
      if (digit_here()) return fail("invalid number");
    } else {
      while (digit_here()) ++pos_;
    }
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digit_here()) return fail("invalid number");
      while (digit_here()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit_here()) return fail("invalid number");
      while (digit_here()) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // Whole numbers stay exact where they fit: negatives as signed 64-bit, the rest as unsigned.
    // Beyond that, as with 18446744073709551616, they fall through to a double and may lose
    // precision. A fraction or exponent makes 1.0 a double at once.
    if (integral) {
      if (*first == '-') {
        std::int64_t value;
        if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
          return json(value);
        }
      } else {
        std::uint64_t value;
        if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
          return json(value);
        }
      }
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(first, last, value);
    // from_chars reports overflow and underflow with the same code and leaves value untouched, so
    // the direction has to be worked out from the text.
    if (ec == std::errc::result_out_of_range) {
      // Too small a magnitude reads as zero; only one beyond the largest double is refused.
      if (decimal_magnitude(std::string_view(first, last - first)) > 0) return fail("number out of range");
      // Keeps the sign of a vanished negative: -1e-400 reads as -0.0.
      return json(*first == '-' ? -0.0 : 0.0);
    }
    if (ec != std::errc() || end != last || !std::isfinite(value)) return fail("number out of range");
    return json(value);
  }

  // The power of ten of a number's first significant digit, plus one (1 for 1.5, 0 for 0.5):
  // tells an overflowing number text from an underflowing one.
  static long decimal_magnitude(std::string_view number) {
    std::size_t i = number[0] == '-' ? 1 : 0;
    // Digits from the first nonzero one up to the point add one each; zeros after the point,
    // before any nonzero digit, subtract one. Thus 0.05 gives -1, and 1e400 gives 1 + 400 = 401,
    // which is refused.
    long magnitude = 0;
    bool significant = false;
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
      if (number[i] != '0') significant = true;
      if (significant) ++magnitude;
    }
    if (i < number.size() && number[i] == '.') {
      for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
        if (significant) continue;
        if (number[i] != '0')
          significant = true;
        else
          --magnitude;
      }
    }
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
      long exponent = 0;
      // from_chars takes a minus but not a plus, so a plus is stepped over. number[i + 1] exists
      // because number() has already required a digit after the e.
      std::from_chars(number.data() + i + 1 + (number[i + 1] == '+'), number.data() + number.size(),
                      exponent);
      magnitude += exponent;
    }
    return magnitude;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string Problem::text() const {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

std::expected<Document, Problem> parse(std::string_view text) {
  // Checked up front, so string() can copy bytes unexamined; this problem carries a default
  // position rather than the offending one.
  if (!is_valid_utf8(text)) return std::unexpected(Problem{"invalid UTF-8", Position{}});
  return Parser(text).document();
}

Position position_at(std::string_view text, std::size_t offset) {
  Position position;
  // An offset past the end is clamped to the end of the text.
  const std::size_t limit = offset < text.size() ? offset : text.size();
  // Columns count bytes, not characters. For offset 3 in "a\nbc" the newline starts the next line
  // at column 1 and b moves it to 2, where c stands.
  for (std::size_t i = 0; i < limit; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}

// For the value true and "a string" this reads: invalid type: boolean `true`, expected a string.
std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::string:
      // dump() supplies the quotes and escapes, so control characters cannot break up the message.
      // It throws on invalid UTF-8, which parse() has kept out of its own values.
      return fmt::format("string {}", value.dump());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Kept apart from the signed case so that values above the signed maximum do not print as
    // negative; the wording is the same for both.
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace kel::strict_json
