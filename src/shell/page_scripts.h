// The scripts the shell injects into every page of the window (as user scripts, so the page's
// content security policy does not apply to them), and the script that delivers an event.
#pragma once

#include <string>
#include <string_view>

namespace kel::shell {

// The script-message handler through which the page reaches the bridge.
inline constexpr std::string_view ipc_handler_name = "kelvorane_ipc";

// Defines window.__KELVORANE_IPC__ = { invoke(name, args), listen(event, handler) } on pages
// of `origin` (e.g. "kelvorane://main") and nowhere else.
std::string bridge_script(std::string_view scheme, std::string_view host);

// The shell's link handler: a click on a "_blank" link to http(s), mailto or tel goes to
// "shell.open".
std::string_view shell_link_script();

// The opener's link handler: "_blank" links, and control- or shift-clicked links, to http(s),
// mailto or tel go to "opener.open_url".
std::string_view opener_link_script();

// The body of the function that hands one event to the page's listeners; it takes the
// arguments `event` (the name) and `payload` (the record as JSON text).
std::string_view deliver_event_body();

}  // namespace kel::shell
