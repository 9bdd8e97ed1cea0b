// The asynchronous runtime of the command layer: two pools of worker threads.
//
// Tasks may block (a child process, a sleep, an HTTP request), so a pool never makes a new
// task wait behind running ones: when no worker is idle it starts another, and idle workers
// leave after a while. Work that is known to be long and blocking (extraction, npm runs,
// version probes) goes to the second pool so that it never competes with command tasks.
#pragma once

#include <functional>

namespace kel {

void spawn_task(std::function<void()> task);
void spawn_blocking(std::function<void()> job);

}  // namespace kel
