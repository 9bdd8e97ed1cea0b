/*
 * Passes the managed node state to reap_on_exit on both exit events, skipping it when no such
 * state is stored.
 */
#include "lib/exit_hook.h"

#include "commands/node_process.h"

namespace kel {

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit_requested && event != shell::RunEvent::exit) return;
  if (const auto* state = std::any_cast<SharedNodeProcess>(&shell::managed_state(app))) reap_on_exit(*state);
}

}  // namespace kel
