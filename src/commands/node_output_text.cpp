// The text side of the node's output: no processes, no state, no threads (the fuzz targets
// build this file alone).
#include <fmt/format.h>

#include <ctime>

#include "commands/node_output.h"
#include "platform/text.h"

namespace kel {

namespace {

// Counted in bytes of the cleaned message. The 12-byte suffix comes on top, so a cut message can
// reach 2060 bytes.
constexpr std::size_t message_limit = 2048;
constexpr char esc = '\x1b';

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
// Vertical tab is not in this set, although white_space_length does count it.
bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The length of the Unicode white-space character at the start of `text`, or 0.
std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 < 0x80) return 0;
  char32_t cp = 0;
  std::size_t length = 0;
  // The lead byte gives the length and the top bits, and each later byte adds six more. The bytes
  // E2 80 83 give 0x2003, which is in the list below, so the answer is 3.
  if ((b0 & 0xe0) == 0xc0) {
    cp = b0 & 0x1f;
    length = 2;
  } else if ((b0 & 0xf0) == 0xe0) {
    cp = b0 & 0x0f;
    length = 3;
  } else {
    return 0;  // four-byte characters hold no white space
  }
  // A character cut off by the end of the text counts as no white space, and the loop below stays
  // inside the view.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  const bool white = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                     cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return white ? length : 0;
}

std::string_view trim_start_unicode(std::string_view text) {
  while (const std::size_t n = white_space_length(text)) text.remove_prefix(n);
  return text;
}

// The whole word must match in upper case: "Info" and "WARNING" both give none.
std::optional<std::string> level_for(std::string_view word) {
  static constexpr std::pair<std::string_view, std::string_view> levels[] = {
      {"ERROR", "error"}, {"WARN", "warn"},   {"INFO", "info"},
      {"DEBUG", "debug"}, {"TRACE", "trace"}, {"FATAL", "fatal"},
  };
  for (const auto& [upper, lower] : levels) {
    if (word == upper) return std::string(lower);
  }
  return std::nullopt;
}

// The position just after the recognised "HH:MM:SS[.f] <blanks>" and the level word, or none.
struct Prefix {
  std::string level;
  std::size_t end;
};

std::optional<Prefix> match_prefix(std::string_view s) {
  // Eight bytes of time, one blank and at least one byte more: this keeps the fixed indexes up to
  // 8 in range.
  if (s.size() < 10) return std::nullopt;
  // Only the shape is checked, so 99:99:99 passes as a time.
  if (!(is_digit(s[0]) && is_digit(s[1]) && s[2] == ':' && is_digit(s[3]) && is_digit(s[4]) && s[5] == ':' &&
        is_digit(s[6]) && is_digit(s[7])))
    return std::nullopt;
  std::size_t i = 8;
  if (s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // Without this return, a line that ends in its fraction would make the next test read past the
    // end.
    if (i == s.size()) return std::nullopt;
  }
  if (!is_blank(s[i])) return std::nullopt;
  while (i < s.size() && is_blank(s[i])) ++i;
  if (i == s.size()) return std::nullopt;
  std::size_t j = i;
  while (j < s.size() && is_ascii_letter(s[j])) ++j;
  // The word ends at the first byte that is not an ASCII letter. In "12:34:56.789 WARN low" the
  // word starts at 13 and `j` is 17, so the message is later taken from there and trimmed to
  // "low".
  auto level = level_for(s.substr(i, j - i));
  if (!level) return std::nullopt;
  return Prefix{std::move(*level), j};
}

}  // namespace

nlohmann::ordered_json to_json(const LogLine& line) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["timestamp"] = line.timestamp;
  out["level"] = line.level;
  out["message"] = line.message;
  return out;
}

// Valid UTF-8 stays valid: a removed stretch starts at an ESC and ends after an ASCII byte or at
// the end of the text, so no character is split.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != esc) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // For ESC [31mred the scan passes 3 and 1, stops at m, and copying resumes at r. A sequence
      // without a final byte takes the rest of the text with it.
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j < text.size() ? j + 1 : text.size();
    } else {
      ++i;  // the lone ESC goes; what follows is handled on its own
    }
  }
  return out;
}

SanitisedLine sanitise_log_line(std::string_view line, std::string_view default_level) {
  // Colour codes go first, because one before or inside the time would hide the prefix from
  // match_prefix. `s` is a view into this string, which must therefore outlive it.
  const std::string stripped = strip_ansi(line);
  const std::string_view s = trim_start_unicode(stripped);
  SanitisedLine out;
  if (auto prefix = match_prefix(s)) {
    out.level = std::move(prefix->level);
    // The node's own time is dropped here; the readers stamp the line with the time of reading.
    out.message = std::string(trim_start_unicode(s.substr(prefix->end)));
  } else {
    out.level = std::string(default_level);
    out.message = std::string(s);
  }
  if (out.message.size() > message_limit) {
    // `cut` is the first byte to drop and moves back while it points into the middle of a
    // character. If a three-byte character starts at 2047, byte 2048 is a continuation byte, so
    // the cut falls at 2047.
    std::size_t cut = message_limit;
    while (cut > 0 && (static_cast<unsigned char>(out.message[cut]) & 0xc0) == 0x80) --cut;
    out.message.resize(cut);
    out.message += " [truncated]";
  }
  return out;
}

std::string log_timestamp_at(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) seconds = 0, nanoseconds = 0;
  if (nanoseconds < 0) nanoseconds = 0;
  // Whole days fall away: 90061 seconds and 5000000 nanoseconds give 01:01:01.005.
  const std::int64_t hours = (seconds % 86400) / 3600;
  const std::int64_t minutes = (seconds % 3600) / 60;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", hours, minutes, seconds % 60, nanoseconds / 1000000);
}

std::string log_timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return log_timestamp_at(now.tv_sec, now.tv_nsec);
}

bool parse_self_update_cue_with_nonce(std::string_view line, std::string_view nonce) {
  static constexpr std::string_view marker = "[SELF_UPDATE_RESTART]";
  // An empty nonce would otherwise be matched by a bare "nonce=".
  if (nonce.empty()) return false;
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return false;
  std::string_view rest = line.substr(at + marker.size());
  // Trimming assumes UTF-8; the readers hand in decoded text, other callers may not.
  rest = is_valid_utf8(rest) ? trim_unicode(rest) : rest;

  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_ascii_space(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !is_ascii_space(rest[i])) ++i;
    if (i > start) tokens.push_back(rest.substr(start, i - start));
    // A fourth token already decides the answer, so a long line is not split to its end.
    if (tokens.size() > 3) return false;
  }
  if (tokens.size() != 3) return false;

  static constexpr std::string_view nonce_key = "nonce=";
  if (!tokens[0].starts_with(nonce_key) || tokens[0].substr(nonce_key.size()) != nonce) return false;

  std::string_view version = tokens[1];
  if (!version.starts_with('v')) return false;
  version.remove_prefix(1);
  // "v1.20.3" is used up completely and passes. "v1.2" fails for want of a second dot, and
  // "v1.2.3-rc" fails below because "-rc" is left over.
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (digits < version.size() && is_digit(version[digits])) ++digits;
    if (digits == 0) return false;
    version.remove_prefix(digits);
    if (part < 2) {
      if (!version.starts_with('.')) return false;
      version.remove_prefix(1);
    }
  }
  if (!version.empty()) return false;

  static constexpr std::string_view pid_key = "pid=";
  if (!tokens[2].starts_with(pid_key)) return false;
  const std::string_view pid = tokens[2].substr(pid_key.size());
  if (pid.empty()) return false;
  // The id is only checked for digits; it is neither converted nor compared with the child's.
  for (char c : pid) {
    if (!is_digit(c)) return false;
  }
  return true;
}

}  // namespace kel
