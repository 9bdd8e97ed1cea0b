// A loopback HTTP server on a free port, serving from its own thread, for tests of HTTP clients.
// Handlers that must hang call wait_for_release(), which the destructor ends before it stops
// the server.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kel::test {

class LoopbackServer {
 public:
  LoopbackServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    release();
    if (thread_.joinable()) {
      // stop() only ends a loop that is already running.
      while (!server_.is_running() && !loop_ended_) std::this_thread::yield();
      server_.stop();
      thread_.join();
    }
  }

  // Register the routes first. The socket already listens, so requests made before the loop
  // runs wait in its queue.
  httplib::Server& routes() { return server_; }
  void start() {
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      loop_ended_ = true;
    });
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void wait_for_release() {
    std::unique_lock lock(mutex_);
    released_cv_.wait(lock, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

}  // namespace kel::test
