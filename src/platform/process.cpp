#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kel::process {

namespace {

using Clock = std::chrono::steady_clock;

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// waitpid for one pid, retried after EINTR. Returns the pid, 0 (still running) or -1 (errno set).
pid_t wait_pid(pid_t pid, int* raw, int flags) {
  pid_t r;
  do {
    r = ::waitpid(pid, raw, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Milliseconds from now to the deadline for poll(2): rounded up, never negative, at most INT_MAX.
int poll_timeout(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Children whose owner went away before they ended. One thread waits on their pidfds and reaps
// each as it ends; it is started with the first orphan and lives as long as the process.
struct Orphan {
  pid_t pid;
  UniqueFd pidfd;
};

class Reaper {
 public:
  void adopt(pid_t pid, UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (wake_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
    }
    orphans_.push_back({pid, std::move(pidfd)});
    if (started_) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    } else {
      // No thread to wait for it (no eventfd): reap whatever has ended at each adoption.
      reap_ended_locked();
    }
  }

 private:
  void reap_ended_locked() {
    std::erase_if(orphans_, [](const Orphan& orphan) {
      int raw = 0;
      return wait_pid(orphan.pid, &raw, WNOHANG) != 0;  // reaped, or not ours to reap any more
    });
  }

  [[noreturn]] void run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool without_pidfd = false;
      {
        std::lock_guard lock(mutex_);
        reap_ended_locked();
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const auto& orphan : orphans_) {
          if (orphan.pidfd) {
            fds.push_back({orphan.pidfd.get(), POLLIN, 0});
          } else {
            without_pidfd = true;
          }
        }
      }
      // Children without a pidfd are looked at every 100 ms; the others wake us when they end.
      ::poll(fds.data(), fds.size(), without_pidfd ? 100 : -1);
      uint64_t count;
      [[maybe_unused]] auto n = ::read(fds[0].fd, &count, sizeof count);
    }
  }

  std::mutex mutex_;
  bool started_ = false;
  UniqueFd wake_;
  std::vector<Orphan> orphans_;
};

Reaper& reaper() {
  static auto* instance = new Reaper;  // never destroyed: its thread outlives static destruction
  return *instance;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Moves a descriptor to 3 or above (close-on-exec kept), so that dup2 onto 0-2 in the child
// always makes a fresh, inheritable copy.
std::expected<UniqueFd, int> above_stdio(int fd) {
  UniqueFd owned(fd);
  if (fd > 2) return owned;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(errno);
  return UniqueFd(moved);
}

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

}  // namespace

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::expected<Child, int> spawn(const SpawnOptions& options) {
  // A NUL byte would silently cut an argument or a variable short, and a name with "=" would
  // read back as a different variable: refuse both rather than run something else.
  if (options.program.empty() || has_nul(options.program.native())) return std::unexpected(EINVAL);
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return std::unexpected(EINVAL);
  }
  for (const auto& [name, value] : options.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(EINVAL);
    }
  }
  if (options.cwd && has_nul(options.cwd->native())) return std::unexpected(EINVAL);

  FileActions actions;
  UniqueFd parent_end[3];
  UniqueFd child_end[3];
  const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    switch (modes[target]) {
      case Stdio::pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(errno);
        // The child reads standard input from the read end and writes the other two.
        int child_fd = target == 0 ? ends[0] : ends[1];
        int parent_fd = target == 0 ? ends[1] : ends[0];
        parent_end[target].reset(parent_fd);
        auto moved = above_stdio(child_fd);
        if (!moved) return std::unexpected(moved.error());
        child_end[target] = std::move(*moved);
        if (int rc = posix_spawn_file_actions_adddup2(&actions.value, child_end[target].get(), target)) {
          return std::unexpected(rc);
        }
        break;
      }
      case Stdio::null: {
        int flags = target == 0 ? O_RDONLY : O_WRONLY;
        if (int rc = posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", flags, 0)) {
          return std::unexpected(rc);
        }
        break;
      }
      case Stdio::inherit:
        break;
    }
  }
  // Whatever else is open here (ours, or a library's without close-on-exec) stays with us.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3)) return std::unexpected(rc);
  if (options.cwd) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.value, options.cwd->c_str())) {
      return std::unexpected(rc);
    }
  }

  SpawnAttributes attributes;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  // Every signal back to its default action, not only those sigfillset names: glibc leaves its
  // two internal signals out of sigfillset and would otherwise start the child with them ignored.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setpgroup(&attributes.value, 0);
  if (int rc = posix_spawnattr_setflags(&attributes.value, flags)) return std::unexpected(rc);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries;
  env_entries.reserve(options.env.size());
  for (const auto& [name, value] : options.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports a failed exec (or a failed file action) here, and reaps that child itself.
  if (int rc = ::posix_spawn(&pid, options.program.c_str(), &actions.value, &attributes.value, argv.data(),
                             envp.data())) {
    return std::unexpected(rc);
  }

  Child child;
  child.pid_ = pid;
  child.pidfd_.reset(pidfd_open(pid));  // close-on-exec by default; invalid on old kernels
  child.stdin_ = std::move(parent_end[0]);
  child.stdout_ = std::move(parent_end[1]);
  child.stderr_ = std::move(parent_end[2]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  release();
}

void Child::release() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !status_ && !try_wait()) reaper().adopt(pid_, std::move(pidfd_));
  pidfd_.reset();
  pid_ = -1;
  status_.reset();
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r = wait_pid(pid_, &raw, WNOHANG);
  if (r == 0) return std::nullopt;
  // r < 0 (ECHILD): someone else reaped it, so it has ended with a status we cannot know.
  status_ = r == pid_ ? decode(raw) : ExitStatus{};
  pidfd_.reset();
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (auto status = try_wait()) return status;
  auto deadline = Clock::now() + limit;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    for (;;) {
      int rc = ::poll(&p, 1, poll_timeout(deadline));
      if (rc >= 0 || errno != EINTR) break;
    }
    return try_wait();
  }
  for (;;) {
    if (auto status = try_wait()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
  }
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  int raw = 0;
  pid_t r = wait_pid(pid_, &raw, 0);
  status_ = r == pid_ ? decode(raw) : ExitStatus{};
  pidfd_.reset();
  return *status_;
}

bool Child::exited() {
  if (status_ || pid_ <= 0) return true;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return true;  // ECHILD: no longer ours, so it has ended
  return info.si_pid != 0;
}

std::expected<void, int> Child::kill(int sig, KillScope scope) {
  if (status_ || pid_ <= 0) return std::unexpected(ESRCH);
  if (scope == KillScope::group) {
    if (::kill(-pid_, sig) != 0) return std::unexpected(errno);
    return {};
  }
  if (pidfd_) {
    if (pidfd_send_signal(pidfd_.get(), sig) == 0) return {};
    if (errno != ENOSYS) return std::unexpected(errno);
  }
  if (::kill(pid_, sig) != 0) return std::unexpected(errno);
  return {};
}

Output collect(Child& child, std::optional<Clock::time_point> deadline, KillScope scope) {
  Output output;
  UniqueFd streams[2] = {child.take_stdout(), child.take_stderr()};
  std::string* sinks[2] = {&output.out, &output.err};
  char buffer[65536];

  // Reads once from a ready stream; closes it at its end or on a read error.
  auto read_ready = [&](int index) {
    ssize_t n = ::read(streams[index].get(), buffer, sizeof buffer);
    if (n > 0) {
      sinks[index]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      streams[index].reset();
    }
  };

  // The child is not reaped until the end, so that a group kill can never reach a stranger.
  bool ended = child.exited();
  for (;;) {
    if (!streams[0] && !streams[1] && ended) break;
    if (deadline && Clock::now() >= *deadline) {
      output.timed_out = true;
      break;
    }
    std::vector<pollfd> fds;
    int index_of[3] = {-1, -1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i]) {
        index_of[i] = static_cast<int>(fds.size());
        fds.push_back({streams[i].get(), POLLIN, 0});
      }
    }
    bool watch_pidfd = !ended && child.pidfd_;
    if (watch_pidfd) {
      index_of[2] = static_cast<int>(fds.size());
      fds.push_back({child.pidfd_.get(), POLLIN, 0});
    }
    int timeout = deadline ? poll_timeout(*deadline) : -1;
    if (!ended && !watch_pidfd) {
      // No pidfd on this kernel: look at the child every 10 ms.
      timeout = timeout < 0 ? 10 : std::min(timeout, 10);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; the wait below still reaps
    }
    for (int i = 0; i < 2; ++i) {
      if (index_of[i] >= 0 && fds[static_cast<size_t>(index_of[i])].revents != 0) read_ready(i);
    }
    if (!ended && (!watch_pidfd || fds[static_cast<size_t>(index_of[2])].revents != 0)) {
      ended = child.exited();
    }
  }

  if (output.timed_out) {
    if (scope == KillScope::group) {
      // Also the leader itself, in case it does not lead a group after all.
      (void)child.kill(SIGKILL, KillScope::group);
    }
    (void)child.kill(SIGKILL, KillScope::child);
    // Keep what is already in the pipes, without waiting for writers that may never close.
    for (int i = 0; i < 2; ++i) {
      while (streams[i]) {
        pollfd p{streams[i].get(), POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || p.revents == 0) break;
        read_ready(i);
      }
    }
  }
  output.status = child.wait();
  return output;
}

}  // namespace kel::process
