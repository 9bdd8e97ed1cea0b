// The command dispatcher: routes each of the page's 20 named commands to its body.
#pragma once

#include <string_view>

#include "commands/host.h"
#include "commands/node_process.h"
#include "shell/invocation.h"

namespace kel {

// What command bodies may use: the managed state and the shell's services.
struct CommandEnv {
  SharedNodeProcess state;
  Host host;
};

// True when `name` is one of the 20 command names (matched by length, then byte for byte).
bool is_command_name(std::string_view name);

// Answers false for an unknown name (the shell then refuses the call). Otherwise the call is
// answered exactly once: `coordinator_url` at once on this thread, every other command by a
// task on the worker pool, so this returns without waiting for it.
bool dispatch_command(const CommandEnv& env, shell::Invocation& call);

}  // namespace kel
