// A temporary machine for the one-shot runs of the node program: its home, data directory,
// search path and program folders lie below one root, the fake node program is its node
// package and this machine's Node.js its runtime; a scenario file steers the fake, and its
// record file tells what each run received.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "commands/paths.h"
#include "support/temp_dir.h"

namespace kel::test {

class OneShotMachine {
 public:
  OneShotMachine()
      : env_{{"HOME", (root_ / "home").native()},
             {"KELVORANE_HOME", (root_ / "kel").native()},
             {"KELVORANE_NODE_BIN", std::nullopt},
             {"PATH", (root_ / "path").native()},
             {"FAKE_NODE_RECORD", (root_ / "record.jsonl").native()},
             {"FAKE_NODE_SCENARIO", std::nullopt},
             {"KELVORANE_PASSPHRASE_FROM_STDIN", std::nullopt},
             {"NODE_ENV", std::nullopt},
             {"OLLAMA_URL", std::nullopt},
             {"LLM_PROVIDER", std::nullopt},
             {"DISPLAY", std::nullopt},
             // The credential store is unreachable, never the desktop's.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").native()}} {
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "kel");
    make_symlink(std::filesystem::path(KEL_TESTS_DIR) / "fake-node" / "package",
                 root_ / "global/@kelvorane-network/node");
    make_symlink(KEL_NODE_EXECUTABLE, root_ / "fixed/node");
  }

  std::filesystem::path operator/(const std::string& below) const { return root_ / below; }

  SearchLocations where() const {
    return SearchLocations{.path_folders = {(root_ / "fixed").native()},
                           .node_binaries = {root_ / "fixed/node"},
                           .global_module_roots = {(root_ / "global").native()},
                           .dev_package_dir = std::nullopt};
  }

  // Where nothing is found: the package is missing.
  SearchLocations nowhere() const {
    SearchLocations none = where();
    none.global_module_roots = {(root_ / "empty").native()};
    return none;
  }

  // The fake's behaviour for these sub-commands from now on.
  void scenario(const nlohmann::json& entries) {
    write_file(root_ / "scenario.json", entries.dump());
    env_.set("FAKE_NODE_SCENARIO", (root_ / "scenario.json").native());
  }

  // The record lines of one kind, in order (a line still being written is not one yet).
  std::vector<nlohmann::json> records(const std::string& kind = "run") const {
    std::vector<nlohmann::json> result;
    const std::string text = read_file(root_ / "record.jsonl").value_or("");
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      auto entry = nlohmann::json::parse(text.substr(at, end - at));
      if (entry["kind"] == kind) result.push_back(std::move(entry));
    }
    return result;
  }

  nlohmann::json only_run() const {
    const auto runs = records();
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? nlohmann::json::object() : runs.front();
  }

 private:
  TempDir root_;
  ScopedEnv env_;
};

// Whether a process of ours has been reaped already: its id names no process any more.
inline bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// While it lives, orphans of the test's children become the test's own children, so that a
// test can wait for a grandchild and learn how it ended.
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;

  // Waits for the orphan to end and answers the signal that ended it (0 when it exited).
  // An orphan that is still running after the generous bound fails the test instead of hanging it.
  static int wait_for_orphan(pid_t pid) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      if (r < 0) {
        ADD_FAILURE() << "process " << pid << " is not ours to wait for (errno " << errno << ")";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "process " << pid << " is still running";
    ::kill(pid, SIGKILL);
    return -1;
  }
};

}  // namespace kel::test
