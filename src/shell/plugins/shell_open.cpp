/*
 * Hands an address from the page to the default handler if the configuration enables this and the
 * address matches its pattern. The rule does not depend on the calling window.
 */
#include "shell/open_address.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

void open(ShellApi& api, Invocation& call) {
  auto url = required_string(call, "url");
  if (!url) return call.responder.reject(url.error());
  const auto& config = api.context.shell_open;
  // When disabled, the pattern is not tried, and the page gets the same rejection as for a
  // mismatch.
  if (!config.enabled || !address_matches(config.address_pattern, *url))
    return call.responder.reject(argument_error(
        call.name, "url", "the address does not match the allowed pattern " + config.address_pattern));
  if (auto opened = open_in_default_handler(*url); !opened) return call.responder.reject(opened.error());
  call.responder.resolve(nullptr);
}

}  // namespace

Plugin shell_plugin() {
  return Plugin{"shell", {{"shell.open", open}}, nullptr};
}

}  // namespace kel::shell
