// The node-process state: the application's one managed state, shared by the node commands,
// the node's output readers and the exit hook.
#pragma once

#include <memory>

#include "platform/guarded.h"

namespace kel {

struct NodeProcess {};

using SharedNodeProcess = std::shared_ptr<Guarded<NodeProcess>>;

// Stops the node child when the application exits; never waits for a busy state.
void reap_on_exit(const SharedNodeProcess& state);

}  // namespace kel
