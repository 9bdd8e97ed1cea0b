#include "shell/main_thread.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <thread>

namespace kel::shell {

namespace {

std::thread::id main_thread_id;

// One queue drained by one idle source keeps the order of posts from different threads.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

MainQueue& main_queue() {
  static auto* queue = new MainQueue;  // never destroyed: workers may post while the process ends
  return *queue;
}

gboolean drain(gpointer) {
  auto& queue = main_queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.items);
  }
  for (auto& work : batch) work();
  std::lock_guard lock(queue.mutex);
  if (!queue.items.empty()) return G_SOURCE_CONTINUE;
  queue.scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id;
}

void post_to_main(std::function<void()> work) {
  auto& queue = main_queue();
  std::lock_guard lock(queue.mutex);
  queue.items.push_back(std::move(work));
  if (queue.scheduled) return;
  queue.scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

}  // namespace kel::shell
