// Diagnostics: single lines written straight to standard error, never through the logger.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kel {

// Writes the line and a newline with one write(2), so concurrent lines never interleave.
void diag_line(std::string_view line);

template <typename... Args>
void diag(fmt::format_string<Args...> format, Args&&... args) {
  diag_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kel
