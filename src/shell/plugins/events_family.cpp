/*
 * Lets the page subscribe to events and cancel again, through two bridge operations that act on
 * the shell's event hub. Both read their arguments first and reject at the first bad one, so the
 * hub is touched only by a complete call. The page's number ties the two together: what it sends
 * as "handler" to listen it sends as "id" to stop.
 */
#include <cstdint>

#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

// The page's listener id: a whole number it chose itself.
std::expected<std::uint64_t, std::string> listener_id(const Invocation& call, std::string_view key) {
  const auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null())
    return std::unexpected(argument_error(call.name, key, "missing required key"));
  // nlohmann's parser stores whole numbers without a minus sign as unsigned, so 7 passes while -1
  // and 7.0 are refused.
  if (!it->is_number_unsigned())
    return std::unexpected(argument_error(call.name, key, "expected a whole number"));
  return it->get<std::uint64_t>();
}

void listen(ShellApi& api, Invocation& call) {
  auto event = required_string(call, "event");
  if (!event) return call.responder.reject(event.error());
  auto id = listener_id(call, "handler");
  if (!id) return call.responder.reject(id.error());
  api.events.listen(*event, *id);
  call.responder.resolve(*id);
}

void unlisten(ShellApi& api, Invocation& call) {
  auto event = required_string(call, "event");
  if (!event) return call.responder.reject(event.error());
  auto id = listener_id(call, "id");
  if (!id) return call.responder.reject(id.error());
  api.events.unlisten(*event, *id);
  call.responder.resolve(nullptr);
}

}  // namespace

Plugin events_core() {
  return Plugin{"events", {{"events.listen", listen}, {"events.unlisten", unlisten}}, nullptr};
}

}  // namespace kel::shell
