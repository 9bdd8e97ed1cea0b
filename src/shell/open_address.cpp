/*
 * Tests an address against a regular expression and, separately, hands one to the desktop's
 * default handler; neither function calls the other, so a caller that wants the check must make it
 * first.
 */
#include "shell/open_address.h"

#include <gio/gio.h>

#include <regex>

#include "shell/gobject_ptr.h"

namespace kel::shell {

bool address_matches(std::string_view pattern, std::string_view address) {
  try {
    const std::regex expression{std::string(pattern), std::regex::ECMAScript};
    return std::regex_search(address.begin(), address.end(), expression);
  } catch (const std::regex_error&) {
    return false;
  }
}

std::expected<void, std::string> open_in_default_handler(const std::string& address) {
  GError* raw = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw)) return {};
  // Frees GIO's error once its message has been copied.
  const GErrorPtr error(raw);
  return std::unexpected(std::string(error ? error->message : "the address could not be opened"));
}

}  // namespace kel::shell
