// A temporary machine for the long-running node: its own HOME, data directory, search path,
// the fake node program as the installed package, a recording Host, a fresh node-process state,
// a capture of our standard error, and the clean-up of every process the fake node started.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/node_process.h"
#include "support/temp_dir.h"

namespace kel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for a condition with a generous bound (a hang guard, not a speed expectation).
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A process that has gone, or is a zombie waiting for its parent.
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  return text[close + 2] == 'Z' || text[close + 2] == 'X';
}

inline std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

// What the Host emitted, in order; shared with the reader threads, which may outlive a test body.
class EventLog {
 public:
  void add(std::string_view name, nlohmann::ordered_json payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(name), std::move(payload)});
  }
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Our standard error goes to a file while this lives.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return read_file(file_).value_or(""); }
  bool has(std::string_view line) const {
    const std::string all = text();
    return all.find(std::string(line) + "\n") != std::string::npos;
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

class NodeMachine {
 public:
  NodeMachine()
      : env_{{"HOME", (root_ / "home").native()},
             {"KELVORANE_HOME", (root_ / "kel").native()},
             {"KELVORANE_NODE_BIN", std::nullopt},
             {"PATH", (root_ / "path").native()},
             {"FAKE_NODE_RECORD", (root_ / "record.jsonl").native()},
             {"FAKE_NODE_SCENARIO", std::nullopt},
             {"KELVORANE_PASSPHRASE_FROM_STDIN", std::nullopt},
             {"KELVORANE_SELF_UPDATE_NONCE", std::nullopt},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").native()},
             {"DISPLAY", std::nullopt}},
        stderr_(root_ / "stderr.txt") {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "kel");
    make_symlink(KEL_NODE_EXECUTABLE, root_ / "fixed/node");
    install_package();
    host.emit = [events = events](std::string_view name, nlohmann::ordered_json payload) {
      events->add(name, std::move(payload));
    };
    host.app_data_dir = [folder = root_ / "appdata"]() -> std::expected<fs::path, std::string> {
      return folder;
    };
  }

  NodeMachine(const NodeMachine&) = delete;
  NodeMachine& operator=(const NodeMachine&) = delete;

  ~NodeMachine() {
    if (state->lock()->child) (void)stop_node(state);
    kill_recorded_processes();
    // The readers hold the state and the log buffer until they have ended; none may outlive
    // the temporary data directory (they would look for node.lock elsewhere).
    const bool readers_done = eventually([&] {
      if (state.use_count() != 1) return false;
      return state->lock()->logs.use_count() == 1;
    });
    EXPECT_TRUE(readers_done) << "a reader thread is still running";
  }

  fs::path operator/(const std::string& below) const { return root_ / below; }

  void install_package() const { make_symlink(fs::path(KEL_TESTS_DIR) / "fake-node/package", package_dir()); }
  void remove_package() const { fs::remove(package_dir()); }
  fs::path package_dir() const { return root_ / "global/@kelvorane-network/node"; }

  SearchLocations where() const {
    return SearchLocations{.path_folders = {(root_ / "fixed").native()},
                           .node_binaries = {root_ / "fixed/node"},
                           .global_module_roots = {(root_ / "global").native()},
                           .dev_package_dir = std::nullopt};
  }
  NodeLaunch launch() const { return NodeLaunch{host, where()}; }

  // The "start" entry of the scenario file (others keep their built-in behaviour).
  void scenario(const nlohmann::json& start) {
    write_file(root_ / "scenario.json", nlohmann::json{{"start", start}}.dump());
    env_.set("FAKE_NODE_SCENARIO", (root_ / "scenario.json").native());
  }

  std::vector<nlohmann::json> records(std::string_view kind) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(root_ / "record.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded() && record.value("kind", "") == kind) out.push_back(std::move(record));
    }
    return out;
  }
  // The record of the run with this process id, once it has been written.
  nlohmann::json run_record(pid_t pid) const {
    nlohmann::json found;
    eventually([&] {
      for (auto& record : records("run")) {
        if (record["pid"] == pid) {
          found = record;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  fs::path lock_path() const { return root_ / "kel/node.lock"; }
  void write_lock(std::uint32_t pid, std::string_view source) const {
    write_file(
        lock_path(),
        nlohmann::json{{"pid", pid}, {"startedAt", "2024-05-01T10:00:00Z"}, {"source", source}}.dump());
  }
  std::optional<std::uint32_t> lock_pid() const {
    const auto text = read_file(lock_path());
    if (!text) return std::nullopt;
    const auto lock = nlohmann::json::parse(*text, nullptr, false);
    if (lock.is_discarded() || !lock.contains("pid")) return std::nullopt;
    return lock["pid"].get<std::uint32_t>();
  }

  std::optional<pid_t> child_pid() {
    auto held = state->lock();
    if (!held->child) return std::nullopt;
    return held->child->pid();
  }

  const StderrCapture& diagnostics() const { return stderr_; }

  Host host;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  SharedNodeProcess state = std::make_shared<Guarded<NodeProcess>>();

 private:
  // Every process that this machine's fake node started and that still runs: only those whose
  // environment names this machine's record file.
  void kill_recorded_processes() const {
    const std::string marker = "FAKE_NODE_RECORD=" + (root_ / "record.jsonl").native();
    for (const char* kind : {"run", "grandchild"}) {
      for (const auto& record : records(kind)) {
        const pid_t pid = record["pid"].get<pid_t>();
        if (pid <= 0 || process_gone(pid)) continue;
        const std::string environ = proc_file(pid, "environ");
        if (environ.find(marker + '\0') != std::string::npos || environ.ends_with(marker))
          ::kill(pid, SIGKILL);
      }
    }
    for (const char* kind : {"run", "grandchild"}) {
      for (const auto& record : records(kind)) {
        const pid_t pid = record["pid"].get<pid_t>();
        eventually([&] { return process_gone(pid); });
      }
    }
  }

  TempDir root_;
  ScopedEnv env_;
  StderrCapture stderr_;
};

}  // namespace kel::test
