/*
 * Joins text and newline in one buffer so they can leave in a single write(2); short or
 * interrupted writes are continued, other failures silently drop the rest.
 */
#include "platform/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kel {

void diag_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::string_view rest = buffer;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kel
