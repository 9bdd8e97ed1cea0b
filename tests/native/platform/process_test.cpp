// The child-process wrapper against real children: exit codes and signals, pipes, process
// groups, deadlines, inherited descriptors and signal state, and reaping.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kel::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Turns a hang into a timed_out result without disturbing a slow machine. It counts from the
// moment of the call, so each collect gets its own 120 seconds.
std::chrono::steady_clock::time_point far_deadline() {
  return std::chrono::steady_clock::now() + 120s;
}

// Runs a script with just PATH in its environment, so nothing set for the test run can influence
// it. Streams, directory and process group keep their defaults unless the caller changes the
// returned options.
SpawnOptions shell(std::string script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  options.env = {{"PATH", "/usr/bin:/bin"}};
  return options;
}

// Throws instead of using ASSERT, which works only in functions returning void. The number in the
// message is the errno value from spawn. Tests that must restore process-wide state after spawning
// call spawn directly, because an exception would skip the restoring lines.
Child spawn_ok(const SpawnOptions& options) {
  auto child = spawn(options);
  if (!child) throw std::runtime_error("spawn failed: " + std::to_string(child.error()));
  return std::move(*child);
}

// The state letter of /proc/PID/stat, or none when the process is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. In "12 (a) b) S 1" it is at index 8, and the state letter
  // follows at index 10.
  auto close = text.rfind(')');
  // A missing file leaves text empty, which ends up here as "gone", as does a line cut off before
  // the state.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// A zombie counts as dead, because a killed grandchild stays one until whichever process adopted
// it reaps it, and the tests have no control over that moment.
bool process_dead(pid_t pid) {
  auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// Waits (bounded, generously) for a condition that the test expects to become true.
template <typename Condition>
bool eventually(Condition condition) {
  // 6000 rounds of 5 ms give at least 30 seconds before giving up. A condition that is already
  // true returns without sleeping.
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the last sleep, so a change during that sleep still counts.
  return condition();
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X characters in place, so it needs a mutable string, and its result is
    // the final path.
    std::string pattern = (fs::temp_directory_path() / "kel-process-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so callers wait for the file first or
// compare against text that is not empty.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Process, ExitCodesAndSignals) {
  // Exactly one of code and signal is set in each case, and the test checks both, so a signal
  // death cannot pass as an exit code.
  struct Case {
    const char* script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
      {"kill -KILL $$", std::nullopt, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = spawn_ok(shell(c.script));
    auto output = collect(child, far_deadline(), KillScope::child);
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.status.code, c.code);
    EXPECT_EQ(output.status.signal, c.signal);
    // For a signal death c.code is empty, and an empty optional never equals 0, so success must be
    // false there as well.
    EXPECT_EQ(output.status.success(), c.code == 0);
    EXPECT_TRUE(child.reaped());
  }
}

TEST(Process, CollectsBothStreamsBeyondPipeCapacity) {
  // Standard error is filled first: reading one stream to its end before the other would deadlock.
  const size_t err_size = 3 * 1024 * 1024 + 17, out_size = 2 * 1024 * 1024 + 5;
  // Both amounts are far beyond what a pipe holds by default. The final "done" goes to standard
  // error after standard output has been filled, so the reader has to serve both pipes until each
  // one ends.
  auto child =
      spawn_ok(shell("head -c " + std::to_string(err_size) + " /dev/zero | tr '\\0' e >&2; head -c " +
                     std::to_string(out_size) + " /dev/zero | tr '\\0' o; echo done >&2"));
  auto output = collect(child, std::nullopt, KillScope::child);
  EXPECT_FALSE(output.timed_out);
  EXPECT_EQ(output.status.code, 0);
  EXPECT_EQ(output.out, std::string(out_size, 'o'));
  EXPECT_EQ(output.err, std::string(err_size, 'e') + "done\n");
}

TEST(Process, DeadlineKillsChildAndKeepsWhatWasRead) {
  TempDir dir;
  struct Case {
    const char* name;
    bool deadline_passed;  // already passed when collect starts, or reached while polling
  };
  // With the deadline already passed, collect must still pick up what is waiting in the pipes.
  // With 200 ms left, it reaches the deadline while the child sleeps.
  for (const Case c : {Case{"passed", true}, Case{"reached", false}}) {
    SCOPED_TRACE(c.name);
    auto marker = dir.path() / c.name;
    // exec turns the shell itself into the sleeper, so killing the child alone is enough and no
    // other process keeps the pipes open.
    auto child =
        spawn_ok(shell("echo before; echo also >&2; : > '" + marker.string() + "'; exec sleep 1000"));
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }));  // both lines are in the pipes now
    auto deadline = std::chrono::steady_clock::now() + (c.deadline_passed ? 0ms : 200ms);
    auto output = collect(child, deadline, KillScope::child);
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.status.signal, SIGKILL);
    EXPECT_EQ(output.out, "before\n");
    EXPECT_EQ(output.err, "also\n");
    EXPECT_TRUE(child.reaped());
  }
}

// The shell leads a new group and starts a background sleep in it. Killing the group must end both
// processes, while killing only the child must leave the sleep running.
TEST(Process, DeadlineKillScopeDecidesWhetherGrandchildDies) {
  TempDir dir;
  for (auto scope : {KillScope::group, KillScope::child}) {
    SCOPED_TRACE(scope == KillScope::group ? "group" : "child");
    auto pid_file = dir.path() / (scope == KillScope::group ? "group.pid" : "child.pid");
    // The grandchild also holds the child's standard output open.
    auto options = shell("sleep 1000 & echo $! > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                         ".tmp' '" + pid_file.string() + "'; wait");
    options.new_process_group = true;
    auto child = spawn_ok(options);
    // The script writes the number to a temporary name and renames it, so once the file exists it
    // is complete and stoi cannot see half a number.
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    pid_t grandchild = std::stoi(read_file(pid_file));
    // The group case proves something only if the grandchild really is in the child's group.
    ASSERT_EQ(getpgid(grandchild), child.pid());

    // In the child case the surviving grandchild still holds the output pipe, so its end never
    // arrives. collect has to return after the kill without waiting for it.
    auto output = collect(child, std::chrono::steady_clock::now(), scope);
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.status.signal, SIGKILL);
    if (scope == KillScope::group) {
      EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
    } else {
      // The grandchild is alive here and would sleep on after the test, so the test ends it
      // itself.
      EXPECT_FALSE(process_dead(grandchild));
      ::kill(grandchild, SIGKILL);
      EXPECT_TRUE(eventually([&] { return process_dead(grandchild); }));
    }
  }
}

TEST(Process, WritesToStandardInput) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.stdin_mode = Stdio::pipe;
  auto child = spawn_ok(options);
  // Taking the descriptor moves ownership out of the child object, so this test decides when it is
  // closed. A second take yields an invalid one.
  auto input = child.take_stdin();
  ASSERT_TRUE(input.valid());
  EXPECT_FALSE(child.take_stdin().valid());  // taken once
  ASSERT_TRUE(write_all(input.get(), "pass phrase\n").has_value());
  // cat runs until its input ends, so the write end has to be closed before collect, which would
  // otherwise wait until the deadline.
  input.reset();  // end of input
  auto output = collect(child, far_deadline(), KillScope::child);
  EXPECT_EQ(output.out, "pass phrase\n");
  EXPECT_EQ(output.status.code, 0);
}

TEST(Process, StandardStreamModes) {
  // What descriptors 0-2 of the child point at, as the child itself sees them.
  struct Case {
    int fd;
    Stdio mode;
    const char* expected_prefix;
  };
  const Case cases[] = {
      {0, Stdio::null, "/dev/null"}, {0, Stdio::pipe, "pipe:["}, {1, Stdio::null, "/dev/null"},
      {2, Stdio::null, "/dev/null"}, {2, Stdio::pipe, "pipe:["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "fd " << c.fd);
    // The shell's own descriptor (a command substitution keeps $$), printed on a stream that is
    // a pipe in this case.
    auto options = shell("target=$(readlink /proc/$$/fd/" + std::to_string(c.fd) + "); echo \"$target\"" +
                         (c.fd == 2 ? "" : " >&2"));
    // Only the descriptor under test gets the mode of the case. The other streams get fixed modes,
    // so that at least one output pipe is free to carry the answer.
    options.stdin_mode = c.fd == 0 ? c.mode : Stdio::null;
    options.stdout_mode = c.fd == 1 ? c.mode : Stdio::pipe;
    options.stderr_mode = c.fd == 2 ? c.mode : Stdio::pipe;
    auto child = spawn_ok(options);
    auto output = collect(child, far_deadline(), KillScope::child);
    // Standard error cannot report on itself when it is null, so fd 2 is reported on standard
    // output and the other two on standard error.
    const std::string& seen = c.fd == 2 ? output.out : output.err;
    // A pipe link ends in an inode number that differs from run to run, so only the start is
    // compared.
    EXPECT_TRUE(seen.starts_with(c.expected_prefix)) << seen;
    EXPECT_EQ(output.status.code, 0);
  }

  // Null standard input reads its end at once.
  SpawnOptions cat;
  // stdin_mode is left alone, so this also pins null as the default.
  cat.program = "/bin/cat";
  auto child = spawn_ok(cat);
  auto output = collect(child, far_deadline(), KillScope::child);
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(output.status.code, 0);
}

TEST(Process, InheritedStandardStreamIsOurs) {
  TempDir dir;
  auto file = dir.path() / "inherited";
  // Keeps our real standard output so it can be put back. Descriptor 1 points at the file only
  // around the spawn, and the assertions wait until it is restored, so that their messages do not
  // land in the file.
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(target, 0);
  ::dup2(target, 1);
  ::close(target);
  auto options = shell("echo through our stdout");
  options.stdout_mode = Stdio::inherit;
  // Uses spawn directly, because an exception from spawn_ok would leave descriptor 1 pointing at
  // the file.
  auto child = spawn(options);
  ::dup2(saved, 1);
  ::close(saved);
  ASSERT_TRUE(child.has_value());
  auto output = collect(*child, far_deadline(), KillScope::child);
  EXPECT_EQ(output.status.code, 0);
  // An inherited stream has no pipe to read, so the text shows up in the file and not in the
  // collected output.
  EXPECT_EQ(output.out, "");
  EXPECT_EQ(read_file(file), "through our stdout\n");
}

TEST(Process, ChildInheritsOnlyDescriptorsZeroToTwo) {
  // Descriptors of ours without close-on-exec, as a library might leave them.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Duplicates to the first free number from 200 up, so the test covers a descriptor far above the
  // low ones as well as one close to them.
  int high = ::fcntl(leaked, F_DUPFD, 200);
  ASSERT_GE(high, 200);
  // The child says when it runs its script: until the kernel has finished the exec, the
  // child's table may still show our close-on-exec descriptors for a moment.
  auto options = shell("echo ready; read line; exit 0");
  // The pipe holds the shell in its read command, which keeps the process alive while its
  // descriptor table is listed.
  options.stdin_mode = Stdio::pipe;
  auto child = spawn_ok(options);
  ::close(leaked);
  ::close(high);
  {
    // Six bytes are "ready" and its newline. The read blocks until the script is running.
    char ready[6];
    auto out = child.take_stdout();
    ASSERT_EQ(::read(out.get(), ready, sizeof ready), 6);
  }
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  // Closing the write end finishes the script's read, and the shell goes on to exit 0.
  child.take_stdin().reset();
  auto output = collect(child, far_deadline(), KillScope::child);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(output.status.code, 0);
}

// Ignored signals and the blocked mask survive exec, so without a reset in spawn the child would
// start with whatever this process had set.
TEST(Process, ChildStartsWithDefaultSignalsAndEmptyMask) {
  ignore_sigpipe();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  // Holds the earlier action, which is put back right after the spawn so that later tests in this
  // process are not affected.
  struct sigaction old_usr2 {};
  ::sigaction(SIGUSR2, &ignore, &old_usr2);

  SpawnOptions options;
  // cat is started without a shell in between, so the status it prints is the signal state that
  // spawn handed over.
  options.program = "/bin/cat";
  options.args = {"/proc/self/status"};
  auto child = spawn(options);

  ::sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child.has_value());
  auto output = collect(*child, far_deadline(), KillScope::child);
  // The kernel prints the mask as 16 hexadecimal digits with one bit per signal, so all zeros
  // means that none is blocked or, on the next line, ignored.
  EXPECT_NE(output.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << output.out;
  EXPECT_NE(output.out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << output.out;
}

TEST(Process, NewProcessGroupLeadsItsOwnGroup) {
  for (bool new_group : {true, false}) {
    SCOPED_TRACE(new_group ? "new group" : "our group");
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"1000"};
    options.new_process_group = new_group;
    auto child = spawn_ok(options);
    // Checked straight after spawn and without polling, so the group has to be in place by the
    // time spawn returns.
    EXPECT_EQ(getpgid(child.pid()), new_group ? child.pid() : getpgrp());
    ASSERT_TRUE(child.kill(SIGKILL, KillScope::child).has_value());
    EXPECT_EQ(child.wait().signal, SIGKILL);
  }
}

TEST(Process, ChildThatClosedItsInputCannotKillUs) {
  ignore_sigpipe();
  SpawnOptions options;
  options.program = "/bin/true";
  options.stdin_mode = Stdio::pipe;
  auto child = spawn_ok(options);
  auto input = child.take_stdin();
  // Waiting first makes sure that the read end is closed, so the write below cannot slip into a
  // pipe that is still open.
  EXPECT_EQ(child.wait().code, 0);
  auto written = write_all(input.get(), std::string(100000, 'x'));
  ASSERT_FALSE(written.has_value());
  // With SIGPIPE ignored, the write fails with EPIPE. The default action would have ended the test
  // process.
  EXPECT_EQ(written.error(), EPIPE);
}

TEST(Process, WaitForAndKillAfterReap) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"1000"};
  auto child = spawn_ok(options);
  // None of these three calls may take the sleeping child for a finished one, and wait_for has to
  // come back empty after its 20 ms.
  EXPECT_FALSE(child.try_wait().has_value());
  EXPECT_FALSE(child.wait_for(20ms).has_value());
  EXPECT_FALSE(child.exited());
  ASSERT_TRUE(child.kill(SIGTERM, KillScope::child).has_value());
  auto status = child.wait_for(120s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(child.try_wait()->signal, SIGTERM);  // kept after reaping
  EXPECT_TRUE(child.exited());
  // After reaping, the kernel may give the same number to another process, so kill must answer
  // ESRCH and not signal that number or group.
  auto refused = child.kill(SIGKILL, KillScope::group);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ESRCH);
}

TEST(Process, ExitedDoesNotReap) {
  auto child = spawn_ok(shell("exit 7"));
  // exited looks without collecting the status, which is why the zombie and its exit code are
  // still there below.
  ASSERT_TRUE(eventually([&] { return child.exited(); }));
  EXPECT_FALSE(child.reaped());
  EXPECT_EQ(process_state(child.pid()), 'Z');  // still ours to reap
  EXPECT_EQ(child.wait().code, 7);
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  SpawnOptions options;
  options.program = "/usr/bin/env";
  options.env = {{"ONLY", "this one"}, {"EMPTY", ""}};
  options.cwd = dir.path();
  auto child = spawn_ok(options);
  auto output = collect(child, far_deadline(), KillScope::child);
  // env prints what it receives in order, and EMPTY comes first although ONLY was listed first, so
  // the variables are passed sorted by name. Nothing from our own environment may appear, and an
  // empty value is kept.
  EXPECT_EQ(output.out, "EMPTY=\nONLY=this one\n");

  auto pwd = shell("pwd");
  pwd.cwd = dir.path();
  auto second = spawn_ok(pwd);
  // The temporary directory may be reached through a symbolic link, so the expected path is
  // resolved before it is compared.
  EXPECT_EQ(collect(second, far_deadline(), KillScope::child).out, fs::canonical(dir.path()).string() + "\n");

  ::setenv("KEL_PROCESS_TEST_VARIABLE", "a=b", 1);
  // The value contains an equals sign itself, so each entry has to be split at the first one only.
  auto ours = current_environment();
  ::unsetenv("KEL_PROCESS_TEST_VARIABLE");
  EXPECT_EQ(ours["KEL_PROCESS_TEST_VARIABLE"], "a=b");
}

TEST(Process, SpawnErrors) {
  TempDir dir;
  auto not_executable = dir.path() / "plain";
  // The file is created without execute permission, so starting it fails with EACCES even though
  // its first line names an interpreter.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    SpawnOptions options;
    int error;
  };
  SpawnOptions missing;
  missing.program = dir.path() / "missing";
  SpawnOptions plain;
  plain.program = not_executable;
  SpawnOptions bad_cwd = shell("true");
  bad_cwd.cwd = dir.path() / "missing";
  SpawnOptions bad_name = shell("true");
  // An equals sign in a name would make the entry read as variable A with the value "B=c", so
  // spawn refuses it.
  bad_name.env["A=B"] = "c";
  // The length 8 is given explicitly, because a string built from the bare literal would stop at
  // the NUL and lose the case.
  SpawnOptions nul_arg = shell(std::string("echo a\0b", 8));
  Case cases[] = {
      {"missing program", missing, ENOENT},           {"not executable", plain, EACCES},
      {"missing working directory", bad_cwd, ENOENT}, {"variable name with =", bad_name, EINVAL},
      {"argument with NUL", nul_arg, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), c.error);
  }
}

TEST(Process, DestroyingUnreapedChildNeitherKillsNorLeavesZombie) {
  TempDir dir;
  // Ended but not reaped when destroyed.
  auto ended = spawn_ok(shell("exit 0"));
  // The number is saved first, because the handle is moved away before the process is looked up.
  pid_t ended_pid = ended.pid();
  ASSERT_TRUE(eventually([&] { return ended.exited(); }));
  { Child gone = std::move(ended); }
  // An empty state means that the entry is gone altogether. process_dead would not do here, since
  // it accepts the very zombie this test rules out.
  EXPECT_TRUE(eventually([&] { return !process_state(ended_pid); }));

  // Still running when destroyed: it goes on running, and is reaped once it ends.
  auto release = dir.path() / "release";
  // The script polls for a file, so the test decides when the child ends and can look at it alive
  // before that.
  auto running = spawn_ok(shell("while [ ! -e '" + release.string() + "' ]; do sleep 0.01; done; exit 0"));
  pid_t running_pid = running.pid();
  running = spawn_ok(shell("exit 0"));  // replacing the handle releases the first child too
  EXPECT_FALSE(process_dead(running_pid));
  // The temporary stream creates the file and closes it at the end of the statement, which lets
  // the loop in the script finish.
  std::ofstream(release).put('x');
  EXPECT_TRUE(eventually([&] { return !process_state(running_pid); }));
  running.wait();
}

}  // namespace
}  // namespace kel::process
