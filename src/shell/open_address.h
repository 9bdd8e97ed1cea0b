// Opening an address in the desktop's default handler, and the checks that come first.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kel::shell {

// True when `address` matches `pattern` (an ECMAScript regular expression, searched as is, so
// it anchors itself with "^"). A pattern that does not compile allows nothing.
bool address_matches(std::string_view pattern, std::string_view address);

// Hands the address to GIO, which starts the default handler for its scheme; the address is
// one argument of that handler, never text for a shell. The error is GIO's message.
std::expected<void, std::string> open_in_default_handler(const std::string& address);

}  // namespace kel::shell
