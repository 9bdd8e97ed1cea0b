// Text helpers shared by every layer: UTF-8 checks, Unicode trimming, OS error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel {

// "No such file or directory (os error 2)": the system's description, then the number.
std::string os_error_text(int errnum);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Removes leading and trailing characters that have the Unicode White_Space property.
// The input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// The value of an environment variable, or none when unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace kel
