// Plug-ins: named families of shell operations that the page may call through the bridge,
// each operation behind the permission set, plus an optional set-up run when the app is built.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_context.h"
#include "shell/events.h"
#include "shell/invocation.h"

namespace kel::shell {

struct App;
struct LaunchInfo;

// What an operation may use of the running shell. Operations are called on the main thread;
// one that may block hands its work to a task and answers from there.
struct ShellApi {
  App& app;
  const AppContext& context;
  const LaunchInfo& launch;
  EventHub& events;
  std::string_view window;  // the calling window's label
};

using Operation = void (*)(ShellApi& api, Invocation& call);

struct Plugin {
  std::string name;
  std::vector<std::pair<std::string, Operation>> operations;  // full names, "family.operation"
  std::function<std::expected<void, std::string>(const AppContext&)> setup;
};

// Main thread: asks the application to exit (once; later requests are ignored). With
// `relaunch` the recorded executable is started again after the exit.
void request_exit(App& app, bool relaunch);

}  // namespace kel::shell
