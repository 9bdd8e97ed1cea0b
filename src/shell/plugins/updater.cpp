#include <fmt/format.h>

#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

// Answers nothing (null) or the offered update; the release feed and its key are in
// api.context.updater, the running executable in api.launch.
void check(ShellApi&, Invocation& call) {
  call.responder.reject(fmt::format("{} is not built yet", call.name));
}

// Downloads, verifies and installs the offered update.
void download_and_install(ShellApi&, Invocation& call) {
  call.responder.reject(fmt::format("{} is not built yet", call.name));
}

}  // namespace

Plugin updater_plugin() {
  return Plugin{
      "updater", {{"updater.check", check}, {"updater.download_and_install", download_and_install}}, nullptr};
}

}  // namespace kel::shell
