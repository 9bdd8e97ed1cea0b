// The exit hook: stops the node child when the application exits.
#pragma once

#include "shell/app.h"

namespace kel {

// Handles the exit request and the exit itself (so it runs twice per exit); every other run
// event is ignored. Calls reap_on_exit with the managed node-process state, when there is
// one, synchronously on the main thread, and never holds the exit back.
void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace kel
