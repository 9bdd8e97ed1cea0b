// Child processes: spawning with pipes and process groups, waiting with a deadline, collecting
// both output streams without deadlock, and never leaving a zombie behind.
//
// Every child starts with all signal dispositions at their defaults and an empty signal mask
// (both would otherwise be inherited across exec: SIGPIPE in particular, which we ignore), and
// inherits only descriptors 0, 1 and 2, whatever else the process has open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace kel::process {

// Ignores SIGPIPE process-wide, so that writing to a pipe whose reader has gone is an EPIPE
// error instead of the end of the application. Called once at start-up.
void ignore_sigpipe();

enum class Stdio { null, pipe, inherit };

// The child's whole environment (it inherits nothing that is not in here).
using Environment = std::map<std::string, std::string>;

// A copy of our own environment (the first entry wins when a name repeats).
Environment current_environment();

struct SpawnOptions {
  std::filesystem::path program;  // run as is: no PATH search (a relative path is taken after cwd)
  std::vector<std::string> args;  // argv[1..]; argv[0] is program
  Environment env;
  std::optional<std::filesystem::path> cwd;
  bool new_process_group = false;  // the child leads a new group (pgid == pid) from its first instruction
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
};

struct ExitStatus {
  std::optional<int> code;    // set when the child exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

enum class KillScope { child, group };

struct Output {
  ExitStatus status;
  std::string out, err;  // raw bytes
  bool timed_out = false;
};

// A started child. Move-only; owns the process id until it is reaped, a pidfd for waiting, and
// the parent's ends of its pipes (close-on-exec).
//
// Destroying a Child that has not been reaped neither kills it nor leaves a zombie: the child
// goes to a background reaper that collects its status whenever it ends.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's pipe ends (invalid when that stream was not a pipe, or was taken already).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Reaps the child if it has ended; never blocks. Once reaped, the status is kept and returned
  // again by every later call.
  std::optional<ExitStatus> try_wait();
  // Waits at most `limit` for the child to end, then reaps it.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  ExitStatus wait();

  // Whether the child has ended, without reaping it: while unreaped, its process id (and the id
  // of the group it leads) cannot be taken by another process, so signalling it stays safe.
  bool exited();
  bool reaped() const { return status_.has_value(); }

  // Sends `sig` to the child, or to the group it leads. Refused with ESRCH once the child has
  // been reaped (its id may then belong to someone else). The error is an errno value.
  std::expected<void, int> kill(int sig, KillScope scope);

 private:
  friend std::expected<Child, int> spawn(const SpawnOptions& options);
  friend Output collect(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline,
                        KillScope scope);
  Child() = default;
  void release();  // reaps at once or hands the child to the reaper

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // may be invalid on kernels without pidfd_open
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// Starts the program. The error is an errno value (from the pipes, the spawn or the exec, e.g.
// ENOENT for a missing program or working directory, EACCES for a program that may not be run;
// EINVAL for a NUL byte in the program, an argument or the environment, or a variable name that
// is empty or holds "=", which would otherwise reach the child changed).
std::expected<Child, int> spawn(const SpawnOptions& options);

// Reads the child's standard output and error (those still held by `child`) with poll, so a
// full pipe never deadlocks, until both have closed and the child has ended; then reaps it.
// When the deadline passes first: SIGKILL to the child (or to the whole group it leads), reap,
// and timed_out = true, with what was read so far. Without a deadline it waits as long as it takes.
Output collect(Child& child, std::optional<std::chrono::steady_clock::time_point> deadline, KillScope scope);

}  // namespace kel::process
