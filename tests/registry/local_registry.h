// A real npm registry on a loopback port for the install tests: serve.mjs (verdaccio with no
// uplinks) started once per test process, holding the fake node program at the versions given.
// It lives until the process ends: its standard input is our pipe, and it leaves when that
// closes, whatever way this process ends.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kel::test {

// The temporary folder of the process as it started, before any test points TMPDIR elsewhere
// (the registry outlives every test).
inline const std::filesystem::path registry_temp_base = std::filesystem::temp_directory_path();

class LocalRegistry {
 public:
  // Starts the registry and publishes `versions` in order (the last one becomes `latest`).
  // A registry that does not come up fails the test that asked for it.
  explicit LocalRegistry(const std::vector<std::string>& versions) {
    std::string pattern = (registry_temp_base / "kel-registry-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make the registry's folder";
      return;
    }
    work_ = pattern;
    const std::filesystem::path tests(KEL_TESTS_DIR);
    if (!std::filesystem::exists(tests / "node_modules/verdaccio/package.json")) {
      ADD_FAILURE() << "the local registry is not installed: run scripts/setup (npm ci in tests/)";
      return;
    }
    process::SpawnOptions options;
    options.program = KEL_NODE_EXECUTABLE;
    options.args = {(tests / "registry/serve.mjs").native(), work_.native()};
    options.args.insert(options.args.end(), versions.begin(), versions.end());
    // Nothing of the test's own environment: the registry's npm runs see only this.
    const std::string node_folder = std::filesystem::path(KEL_NODE_EXECUTABLE).parent_path().native();
    options.env = {
        {"PATH", node_folder + ":/usr/bin:/bin"}, {"HOME", work_.native()}, {"TMPDIR", work_.native()}};
    options.new_process_group = true;
    options.stdin_mode = process::Stdio::pipe;
    options.stdout_mode = process::Stdio::pipe;
    options.stderr_mode = process::Stdio::inherit;
    auto child = process::spawn(options);
    if (!child) {
      ADD_FAILURE() << "cannot start the local registry: errno " << child.error();
      return;
    }
    child_ = std::make_unique<process::Child>(std::move(*child));
    stdin_ = child_->take_stdin();
    UniqueFd out = child_->take_stdout();
    // Reads up to the READY line; a hang guard, not a speed expectation.
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    static constexpr std::string_view ready = "READY ";
    if (!text.starts_with(ready) || text.find('\n') == std::string::npos) {
      ADD_FAILURE() << "the local registry did not come up: " << text;
      return;
    }
    url_ = text.substr(ready.size(), text.find('\n') - ready.size());
  }

  LocalRegistry(const LocalRegistry&) = delete;
  LocalRegistry& operator=(const LocalRegistry&) = delete;

  ~LocalRegistry() {
    if (child_) {
      stdin_.reset();
      if (!child_->wait_for(std::chrono::seconds(20))) {
        (void)child_->kill(SIGKILL, process::KillScope::group);
        child_->wait();
      }
    }
    std::error_code ec;
    if (!work_.empty()) std::filesystem::remove_all(work_, ec);
  }

  // "http://127.0.0.1:PORT/", or empty when it did not come up.
  const std::string& url() const { return url_; }

  // The one registry of this test process, with the fake node program at 0.8.90 and 0.9.5.
  static const LocalRegistry& shared() {
    static LocalRegistry registry({"0.8.90", "0.9.5"});
    return registry;
  }

 private:
  std::filesystem::path work_;
  std::unique_ptr<process::Child> child_;
  UniqueFd stdin_;
  std::string url_;
};

}  // namespace kel::test
