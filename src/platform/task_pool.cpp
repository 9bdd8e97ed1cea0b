/*
 * Runs queued functions on detached worker threads, in two separate pools built from the same
 * class. Submitting puts a task on the queue, then either wakes an idle worker or starts a new
 * thread; a worker takes tasks from the front until it has waited thirty seconds in vain. The
 * queue and the counters are shared and change only while the mutex is held.
 */
#include "platform/task_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/diag.h"

namespace kel {

namespace {

class TaskPool {
 public:
  void submit(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ > 0) {
      lock.unlock();
      ready_.notify_one();
      return;
    }
    ++workers_;
    lock.unlock();
    // Workers are detached: command tasks still running at exit end with the process.
    std::thread([this] { work(); }).detach();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        // The predicate is tested once more at the timeout, so a task queued at the last moment is
        // still taken.
        const bool woke = ready_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); });
        --idle_;
        if (!woke) {
          --workers_;
          return;
        }
      }
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // Released while the task runs, so that other threads, or the task itself, can submit.
      lock.unlock();
      // An exception that escaped from a detached thread would terminate the whole process.
      try {
        task();
      } catch (const std::exception& e) {
        diag("[kelvorane-node-ui] task failed: {}", e.what());
      } catch (...) {
        diag_line("[kelvorane-node-ui] task failed");
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int workers_ = 0;
};

// Never destroyed: detached workers may still use them while the process ends.
TaskPool& task_pool() {
  static auto* pool = new TaskPool;
  return *pool;
}

TaskPool& blocking_pool() {
  static auto* pool = new TaskPool;
  return *pool;
}

}  // namespace

void spawn_task(std::function<void()> task) { task_pool().submit(std::move(task)); }
void spawn_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

}  // namespace kel
