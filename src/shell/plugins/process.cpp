#include "shell/main_thread.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

// Answers first, then leaves: the exit runs as on any exit (exit hook included) and the
// recorded executable takes the process's place.
void relaunch(ShellApi& api, Invocation& call) {
  call.responder.resolve(nullptr);
  post_to_main([app = &api.app] { request_exit(*app, true); });
}

}  // namespace

Plugin process_plugin() {
  return Plugin{"process", {{"process.relaunch", relaunch}}, nullptr};
}

}  // namespace kel::shell
