/*
 * Hands an address from the page to the default handler, provided the URL scope for the calling
 * window and this operation admits it. The scope is checked before the handler is involved, and a
 * handler's failure text becomes the rejection.
 */
#include "shell/open_address.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

void open_url(ShellApi& api, Invocation& call) {
  auto url = required_string(call, "url");
  if (!url) return call.responder.reject(url.error());
  if (!scope_allows(api.context.permissions.url_scope(api.window, call.name), *url))
    return call.responder.reject(
        argument_error(call.name, "url", "the address is not within the allowed scope"));
  if (auto opened = open_in_default_handler(*url); !opened) return call.responder.reject(opened.error());
  call.responder.resolve(nullptr);
}

}  // namespace

Plugin opener_plugin() {
  return Plugin{"opener", {{"opener.open_url", open_url}}, nullptr};
}

}  // namespace kel::shell
