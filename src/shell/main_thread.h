// The one way from any thread to the main thread, where every GTK and WebKit call happens.
#pragma once

#include <functional>

namespace kel::shell {

// Records the calling thread as the main thread; called once at start-up.
void mark_main_thread();
bool on_main_thread();

// Queues `work` to run on the default main context, in the order of the calls from all
// threads. Never runs it on the caller's thread and never waits. Work queued while the loop
// does not run waits for it (or is dropped with the process).
void post_to_main(std::function<void()> work);

}  // namespace kel::shell
