// Log pipeline benchmark: a child that writes N lines on each of its standard output and
// standard error as fast as it can, read by the node's two readers (line splitting, cleaning,
// the timestamp, the log buffer and one "node-log" event per line, here into an emitter that
// only counts), against `cat` of the same output to /dev/null, in the same run. Prints lines
// per second of both and their ratio, and checks that no line was lost or reordered.
//
//   log_pipeline [--lines=N] [--rounds=R]
//
// N lines per stream (default 500000), so 2N in all; the best of R rounds (default 3) counts.
// The child is this program itself (--produce=N); the data directory points at a temporary
// folder, so the end-of-output handling never looks at a real lock file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/node_output.h"
#include "commands/node_process.h"
#include "platform/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view nonce = "0123456789abcdef0123456789abcdef";

// What the node prints, typically: a prefixed line with a colour-coded word on standard
// output, a prefixed warning on standard error. The number is the line's index in its stream.
std::string stdout_line(std::size_t i) {
  return "12:00:00.123 INFO \x1b[32maccepted\x1b[0m block " + std::to_string(i) + " from peer 12D3KooWQm7n\n";
}
std::string stderr_line(std::size_t i) {
  return "12:00:01 WARN peer " + std::to_string(i) + " slow to answer, retrying\n";
}

// ---- the child ----

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes the lines in 64 KiB chunks: as fast as a program can hand lines to a pipe.
void produce(int fd, std::size_t lines, std::string (*line)(std::size_t)) {
  std::string chunk;
  chunk.reserve(1 << 17);
  for (std::size_t i = 0; i < lines; ++i) {
    chunk += line(i);
    if (chunk.size() >= (1 << 16)) {
      write_all(fd, chunk);
      chunk.clear();
    }
  }
  write_all(fd, chunk);
}

int run_producer(std::size_t lines) {
  std::thread err([&] { produce(2, lines, stderr_line); });
  produce(1, lines, stdout_line);
  err.join();
  return 0;
}

// ---- the two runs ----

struct Run {
  double seconds = 0;
  std::size_t lines = 0;
};

// Through the readers, as a start of the node sets them up.
Run through_readers(const fs::path& self, std::size_t lines) {
  auto state = std::make_shared<kel::Guarded<kel::NodeProcess>>();
  kel::SharedLogBuffer logs = state->lock()->logs;
  state->lock()->generation = 1;
  auto events = std::make_shared<std::atomic<std::size_t>>(0);
  kel::NodeLaunch launch;
  launch.host.emit = [events](std::string_view, nlohmann::ordered_json) {
    events->fetch_add(1, std::memory_order_relaxed);
  };

  kel::process::SpawnOptions options;
  options.program = self;
  options.args = {"--produce=" + std::to_string(lines)};
  options.env = kel::process::current_environment();
  options.stdout_mode = kel::process::Stdio::pipe;
  options.stderr_mode = kel::process::Stdio::pipe;

  const auto start = Clock::now();
  auto child = kel::process::spawn(options);
  if (!child) throw std::runtime_error("cannot start the producer: " + std::string(std::strerror(child.error())));
  kel::StdoutReader reader{.pipe = child->take_stdout(),
                           .nonce = std::string(nonce),
                           .state = state,
                           .generation = 1,
                           .logs = logs,
                           .launch = std::make_shared<const kel::NodeLaunch>(launch),
                           .child_pid = static_cast<std::uint32_t>(child->pid())};
  std::thread out([reader = std::move(reader)]() mutable { kel::run_stdout_reader(std::move(reader)); });
  std::thread err([pipe = child->take_stderr(), logs, host = launch.host]() mutable {
    kel::run_stderr_reader(std::move(pipe), logs, host);
  });
  out.join();
  err.join();
  const auto status = child->wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!status.success()) throw std::runtime_error("the producer failed");

  // No line lost, none reordered within its stream, each cleaned as expected.
  const auto entries = *logs->lock();
  if (entries.size() != 2 * lines || events->load() != 2 * lines)
    throw std::runtime_error("lines lost: " + std::to_string(entries.size()) + " buffer entries and " +
                             std::to_string(events->load()) + " events for " + std::to_string(2 * lines) +
                             " lines");
  std::size_t next_out = 0, next_err = 0;
  for (const auto& entry : entries) {
    // "[HH:MM:SS.mmm] accepted block I from ..." or "[HH:MM:SS.mmm] [warn] peer I slow ..."
    const std::string_view text = std::string_view(entry).substr(15);
    std::string_view rest;
    std::size_t* next = nullptr;
    if (text.starts_with("accepted block ")) {
      rest = text.substr(15);
      next = &next_out;
    } else if (text.starts_with("[warn] peer ")) {
      rest = text.substr(12);
      next = &next_err;
    } else {
      throw std::runtime_error("unexpected entry: " + entry);
    }
    std::size_t index = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), index);
    if (index != *next) throw std::runtime_error("line out of order: " + entry);
    ++*next;
  }
  return {seconds, 2 * lines};
}

pid_t spawn_with(const std::vector<std::string>& args, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int r = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(r));
  return pid;
}

void wait_ok(pid_t pid, const char* what) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(what) + " failed");
}

// The same child's two streams, each through `cat` to /dev/null.
Run through_cat(const fs::path& self, std::size_t lines) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const auto start = Clock::now();
  const pid_t producer =
      spawn_with({self.string(), "--produce=" + std::to_string(lines)}, -1, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  const pid_t cat_out = spawn_with({"cat"}, out[0], null, -1);
  const pid_t cat_err = spawn_with({"cat"}, err[0], null, -1);
  ::close(out[0]);
  ::close(err[0]);
  wait_ok(producer, "the producer");
  wait_ok(cat_out, "cat");
  wait_ok(cat_err, "cat");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(null);
  return {seconds, 2 * lines};
}

std::optional<std::size_t> option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
      return std::stoull(std::string(arg.substr(name.size() + 1)));
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto lines = option(argc, argv, "--produce")) return run_producer(*lines);
  const std::size_t lines = option(argc, argv, "--lines").value_or(500000);
  const std::size_t rounds = std::max<std::size_t>(1, option(argc, argv, "--rounds").value_or(3));

  char home_template[] = "/tmp/kel-log-bench-XXXXXX";
  if (::mkdtemp(home_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = home_template;
  ::setenv("KELVORANE_HOME", home.c_str(), 1);
  kel::process::ignore_sigpipe();
  const fs::path self = fs::read_symlink("/proc/self/exe");

  int code = 0;
  try {
    double best_readers = 1e300, best_cat = 1e300;
    for (std::size_t round = 1; round <= rounds; ++round) {
      const Run readers = through_readers(self, lines);
      const Run cat = through_cat(self, lines);
      best_readers = std::min(best_readers, readers.seconds);
      best_cat = std::min(best_cat, cat.seconds);
      std::printf("log pipeline round %zu: readers %.3f s, cat %.3f s\n", round, readers.seconds, cat.seconds);
    }
    const double total = static_cast<double>(2 * lines);
    const double readers_rate = total / best_readers;
    const double cat_rate = total / best_cat;
    std::printf("log pipeline: %zu lines (%zu per stream), best of %zu rounds\n", 2 * lines, lines, rounds);
    std::printf("  readers, buffer, events (null emitter): %.0f lines/s\n", readers_rate);
    std::printf("  cat to /dev/null:                       %.0f lines/s\n", cat_rate);
    std::printf("  ratio readers / cat: %.2fx the time (%.1f%% of cat's rate)\n", best_readers / best_cat,
                100.0 * readers_rate / cat_rate);
    std::printf("  no line lost or reordered; goal >= 200000 lines/s: %s\n",
                readers_rate >= 200000 ? "met" : "NOT met");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log pipeline: %s\n", e.what());
    code = 1;
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return code;
}
