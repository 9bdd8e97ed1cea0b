// The application scheme: serves the embedded page, with its content type and, for HTML,
// the content security policy.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "shell/app_context.h"

namespace kel::shell {

// Registers `scheme` on the web context, as a secure scheme, serving `context.assets` for the
// host `host`; requests for any other host fail. `context` must outlive the web context.
void register_app_scheme(WebKitWebContext* web_context, const char* scheme, const std::string& host,
                         const AppContext& context);

}  // namespace kel::shell
