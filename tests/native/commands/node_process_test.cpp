// The long-running node through the node commands, with the fake node program as the package:
// real child processes in their own groups, real pipes and signals, the lock file it writes.
#include "commands/node_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "native/commands/node_fixture.h"
#include "platform/process.h"
#include "platform/text.h"

namespace kel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::eventually;
using test::NodeMachine;
using test::process_gone;

// Gathers six bits per digit and emits a byte as soon as eight are there, so "cHcK" gives "pw" and
// a line feed. Characters outside the alphabet are skipped, which covers the "=" padding: in
// "Cg==" the two digits hold 12 bits, one byte (a line feed) goes out and the four left over are
// dropped.
std::string base64_decode(std::string_view text) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const auto at = digits.find(c);
    if (at == std::string::npos) continue;
    // Old bits may run off the top of the 32-bit buffer without harm: at most 12 of the low bits
    // are still unread at this point.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// Builds the expected record through the same to_json as the answers. The fields not set here come
// out as null, which EmptyStateAndStatusRecord pins down as literal text.
ordered_json status(bool running, std::optional<std::uint32_t> pid) {
  return to_json(NodeStatus{.running = running, .pid = pid});
}

// Fails the test without ending it and returns 0 on a refused start, because a fatal assertion
// cannot be used in a function that returns a value. A caller that cannot go on with 0 has to
// check for it, as StartStop does.
std::uint32_t started_pid(const CommandAnswer& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
  if (!answer) return 0;
  EXPECT_EQ((*answer)["running"], true);
  return (*answer)["pid"].get<std::uint32_t>();
}

class NodeProcessTest : public testing::Test {
 protected:
  // Several tests write to a pipe whose reader is gone. With the default action SIGPIPE would end
  // the whole test process; ignored, the write fails with EPIPE and its error text can be
  // compared.
  static void SetUpTestSuite() { process::ignore_sigpipe(); }
};

TEST_F(NodeProcessTest, EmptyStateAndStatusRecord) {
  NodeProcess empty;
  EXPECT_FALSE(empty.child);
  ASSERT_TRUE(empty.logs);
  EXPECT_TRUE(empty.logs->lock()->empty());
  EXPECT_FALSE(empty.cached_passphrase);
  EXPECT_EQ(empty.self_update_nonce, "");
  EXPECT_EQ(empty.generation, 0u);
  EXPECT_FALSE(empty.self_update_pending);

  // Compared as dumped text, not as parsed JSON, so the order of the keys and the explicit nulls
  // are part of what is checked.
  EXPECT_EQ(
      status(true, 42).dump(),
      R"({"running":true,"peer_id":null,"tier":null,"wallet":null,"balance_sol":null,"balance_klv":null,)"
      R"("staked_klv":null,"pid":42})");
  EXPECT_EQ(
      status(false, std::nullopt).dump(),
      R"({"running":false,"peer_id":null,"tier":null,"wallet":null,"balance_sol":null,"balance_klv":null,)"
      R"("staked_klv":null,"pid":null})");
}

// Start, a second start refused, status, stop: what the child got and what is left afterwards.
class StartStop : public NodeProcessTest, public testing::WithParamInterface<std::string> {};

TEST_P(StartStop, Lifecycle) {
  const std::string passphrase = GetParam();
  NodeMachine machine;
  const auto pid = started_pid(start_node(machine.state, machine.launch(), passphrase));
  ASSERT_NE(pid, 0u);

  {
    // The guard lives only in this block, so the node commands called further down find the state
    // unlocked.
    auto held = machine.state->lock();
    EXPECT_EQ(held->generation, 1u);
    ASSERT_TRUE(held->cached_passphrase);
    EXPECT_EQ(held->cached_passphrase->view(), passphrase);
    EXPECT_TRUE(std::regex_match(held->self_update_nonce, std::regex("[0-9a-f]{32}")))
        << held->self_update_nonce;
    EXPECT_FALSE(held->self_update_pending);
  }
  // Copied out of the state because it is compared with the child's environment below, and
  // stop_node empties the original.
  const std::string nonce = machine.state->lock()->self_update_nonce;

  // The second start uses a different pass phrase, so if it reached a node or replaced the cached
  // one, the comparisons that follow would show it.
  EXPECT_EQ(start_node(machine.state, machine.launch(), "another"),
            CommandAnswer(std::unexpected(std::string("Node is already running"))));
  const json record = machine.run_record(static_cast<pid_t>(pid));
  ASSERT_FALSE(record.is_null());
  // One run record means the refused start did not launch a second process that then gave up by
  // itself.
  EXPECT_EQ(machine.records("run").size(), 1u);
  // Standard input: exactly the pass phrase and one line feed, then its end.
  EXPECT_EQ(base64_decode(record["stdin"].get<std::string>()), passphrase + "\n");
  EXPECT_EQ(record["stdinEof"], true);
  // A group id equal to the process id makes the node the leader of its own group, so a signal to
  // that group reaches its descendants and not this test process.
  EXPECT_EQ(record["pgid"], pid);
  EXPECT_EQ(record["subcommand"], "start");
  const json& env = record["env"];
  EXPECT_EQ(env["KELVORANE_PASSPHRASE_FROM_STDIN"], "true");
  EXPECT_EQ(env["KELVORANE_LAUNCH_SOURCE"], "ui");
  // The node gets the very nonce kept in the state, so the two sides hold the same value for this
  // run.
  EXPECT_EQ(env["KELVORANE_SELF_UPDATE_NONCE"], nonce);
  EXPECT_EQ(env["NODE_ENV"], "production");
  EXPECT_EQ(env["AGENT_BRAIN_PATH"], (machine / "appdata/agent-brain.json").native());
  EXPECT_TRUE(std::filesystem::is_directory(machine / "appdata"));

  // The pass phrase is on neither the command line nor in the environment of the running node.
  if (!passphrase.empty()) {
    // Left out for the empty pass phrase, since searching for an empty string matches at position
    // 0 and the test would fail for no reason.
    const std::string cmdline = test::proc_file(static_cast<pid_t>(pid), "cmdline");
    const std::string environ = test::proc_file(static_cast<pid_t>(pid), "environ");
    // A /proc file that gave no text would let both searches below pass without having looked at
    // anything.
    EXPECT_FALSE(cmdline.empty());
    EXPECT_FALSE(environ.empty());
    EXPECT_EQ(cmdline.find(passphrase), std::string::npos);
    EXPECT_EQ(environ.find(passphrase), std::string::npos);
  }

  EXPECT_EQ(node_status(machine.state), CommandAnswer(status(true, pid)));
  // The node writes its lock some time after it starts. Waiting for it here makes the later check
  // that the file is gone prove a removal, not that it was never written.
  ASSERT_TRUE(eventually([&] { return machine.lock_pid() == pid; }));

  EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
  // Checked once, without polling: the node has to be gone by the time stop_node returns.
  EXPECT_TRUE(process_gone(static_cast<pid_t>(pid)));
  EXPECT_FALSE(std::filesystem::exists(machine.lock_path()));
  {
    auto held = machine.state->lock();
    EXPECT_FALSE(held->child);
    EXPECT_FALSE(held->cached_passphrase);
    EXPECT_EQ(held->self_update_nonce, "");
    // Start and stop each raise the generation by one, here from 0 to 1 and then to 2.
    EXPECT_EQ(held->generation, 2u);
  }
  EXPECT_EQ(node_status(machine.state), CommandAnswer(status(false, std::nullopt)));
  EXPECT_EQ(latest_node_child(), 0);
}

// An ordinary phrase, the empty one, where standard input is just the line feed, and one with
// multi-byte characters, which must arrive byte for byte.
INSTANTIATE_TEST_SUITE_P(Passphrases, StartStop,
                         testing::Values(std::string("correct horse battery"), std::string(""),
                                         std::string("p\u00e4ss w\u00f6rd \u2014 \u00e9t\u00e9")));

TEST_F(NodeProcessTest, EachStartHasANewNonce) {
  NodeMachine machine;
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    started_pid(start_node(machine.state, machine.launch(), "pw"));
    // Read between start and stop, because stop_node clears it. The second round also shows that a
    // stopped state can be started again.
    nonces.push_back(machine.state->lock()->self_update_nonce);
    ASSERT_EQ(stop_node(machine.state), CommandAnswer(true));
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(NodeProcessTest, StopKillsANodeIgnoringSigtermAndItsGrandchild) {
  NodeMachine machine;
  machine.scenario(
      {{"ignoreSigterm", true},
       {"actions", json::array({{{"grandchild", {{"ignoreSigterm", true}}}}, {{"out", "ready"}}})}});
  const auto pid = started_pid(start_node(machine.state, machine.launch(), "pw"));
  // Stopping before the grandchild exists would leave nothing to prove about it, so its own record
  // is awaited first.
  ASSERT_TRUE(eventually([&] { return machine.records("grandchild").size() == 1; }));
  const pid_t grandchild = machine.records("grandchild")[0]["pid"].get<pid_t>();
  // The grandchild has stayed in the node's group, which is how a signal to the group can reach it
  // although this process never started it.
  EXPECT_EQ(machine.records("grandchild")[0]["pgid"], pid);
  ASSERT_TRUE(eventually([&] { return machine.lock_pid() == pid; }));

  EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
  EXPECT_TRUE(process_gone(static_cast<pid_t>(pid)));
  // Polled, unlike the node above: the grandchild is not a child of this process, so waiting for
  // the node says nothing about when the grandchild has gone.
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  // The node could not remove its lock (SIGKILL): ours does.
  EXPECT_FALSE(std::filesystem::exists(machine.lock_path()));
  const auto signals = machine.records("signal");
  ASSERT_FALSE(signals.empty());
  // The first signal the node noted is SIGTERM, so it was asked to end before it was killed.
  // SIGKILL cannot be caught and so leaves no record of its own.
  EXPECT_EQ(signals[0]["signal"], "SIGTERM");
  EXPECT_EQ(signals[0]["ignored"], true);
}

TEST_F(NodeProcessTest, StopWithoutAChildStillForgets) {
  NodeMachine machine;
  {
    // Fills in by hand what a run leaves in the state, but with no child, to separate the
    // forgetting from the killing.
    auto held = machine.state->lock();
    held->cached_passphrase.emplace("secret");
    held->self_update_nonce = std::string(32, 'a');
    held->self_update_pending = true;
    held->generation = 7;
  }
  EXPECT_EQ(stop_node(machine.state), CommandAnswer(std::unexpected(std::string("No node running"))));
  auto held = machine.state->lock();
  EXPECT_FALSE(held->cached_passphrase);
  EXPECT_EQ(held->self_update_nonce, "");
  EXPECT_FALSE(held->self_update_pending);
  // The generation moves from 7 to 8 although stop_node answers with an error.
  EXPECT_EQ(held->generation, 8u);
}

TEST_F(NodeProcessTest, NodeThatExitsByItself) {
  NodeMachine machine;
  machine.scenario({{"stay", false}, {"exit", 0}, {"actions", json::array({{{"out", "bye"}}})}});
  const auto pid = started_pid(start_node(machine.state, machine.launch(), "pw"));
  // Either node_status or the end of the output releases it; node_status then answers false.
  ASSERT_TRUE(
      eventually([&] { return node_status(machine.state) == CommandAnswer(status(false, std::nullopt)); }));
  EXPECT_FALSE(machine.child_pid());
  EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(pid)); }));
  // A node that ended by itself leaves the same answer as one that was never started, not a
  // successful stop.
  EXPECT_EQ(stop_node(machine.state), CommandAnswer(std::unexpected(std::string("No node running"))));
}

TEST_F(NodeProcessTest, StartWithThePackageMissing) {
  NodeMachine machine;
  machine.remove_package();
  const auto answer = start_node(machine.state, machine.launch(), "pw");
  ASSERT_FALSE(answer);
  // Only the prefix is fixed here; the text after it is left open.
  EXPECT_TRUE(answer.error().starts_with("ERR_CLI_MISSING: ")) << answer.error();
  auto held = machine.state->lock();
  EXPECT_FALSE(held->child);
  EXPECT_FALSE(held->cached_passphrase);
  // A start that fails this early does not count as a generation and caches neither the pass
  // phrase nor a nonce.
  EXPECT_EQ(held->generation, 0u);
  EXPECT_EQ(held->self_update_nonce, "");
}

TEST_F(NodeProcessTest, ForeignLockRefusesTheStart) {
  // Only the exact lower-case "ui" is reported as a desktop session. "UI" and "tray" both fall
  // through to the CLI wording, so the comparison is case-sensitive and unknown sources have a
  // default.
  const struct {
    const char* source;
    const char* from;
  } cases[] = {{"ui", "from another desktop session"},
               {"cli", "from the CLI"},
               {"UI", "from the CLI"},
               {"tray", "from the CLI"}};
  for (const auto& c : cases) {
    NodeMachine machine;
    // A live process that is not ours to start: this test process itself.
    machine.write_lock(static_cast<std::uint32_t>(::getpid()), c.source);
    EXPECT_EQ(start_node(machine.state, machine.launch(), "pw"),
              CommandAnswer(std::unexpected(fmt::format(
                  "A Kelvorane node is already running {} (PID {}). Stop it first.", c.from, ::getpid()))))
        << c.source;
    // The refusal has to come before the launch: no node ran, and the pass phrase given with the
    // refused start is not kept.
    EXPECT_TRUE(machine.records("run").empty());
    EXPECT_FALSE(machine.state->lock()->cached_passphrase);
  }
}

TEST_F(NodeProcessTest, StaleLockDoesNotRefuse) {
  // A process that has ended (and been reaped), and process 0.
  auto ended = process::spawn(process::SpawnOptions{.program = "/bin/true"});
  ASSERT_TRUE(ended);
  const auto dead = static_cast<std::uint32_t>(ended->pid());
  // Until it is waited for, an ended child stays in the process table as a zombie and a probe with
  // signal 0 still finds it, so the lock would not look stale.
  ended->wait();
  // Zero needs its own case: passed to kill() as it is, it means the caller's own process group,
  // which exists, so a plain probe would take the lock for a live one.
  for (const std::uint32_t pid : {dead, 0u}) {
    NodeMachine machine;
    machine.write_lock(pid, "ui");
    started_pid(start_node(machine.state, machine.launch(), "pw"));
    EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
  }
}

TEST_F(NodeProcessTest, AgentBrainPathWhenTheDataFolderFails) {
  struct Case {
    const char* name;
    bool give_folder;
    bool blocked;  // the folder lies below a regular file
  };
  for (const Case c :
       {Case{"created", true, false}, Case{"blocked", true, true}, Case{"none", false, false}}) {
    NodeMachine machine;
    // In the blocked case a path component is the regular file written on the next line, so
    // creating the folder fails with ENOTDIR, the "os error 20" in the diagnostic.
    const auto folder = c.blocked ? machine / "file/appdata" : machine / "appdata";
    test::write_file(machine / "file", "x");
    if (c.give_folder)
      machine.host.app_data_dir = [folder]() -> std::expected<std::filesystem::path, std::string> {
        return folder;
      };
    else
      machine.host.app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("no folder"));
      };
    // The node must start in all three cases; a missing data folder costs it only the
    // AGENT_BRAIN_PATH variable.
    const auto pid = started_pid(start_node(machine.state, machine.launch(), "pw"));
    const json env = machine.run_record(static_cast<pid_t>(pid))["env"];
    const std::string diagnostic = fmt::format(
        "[start_node] could not create app_data_dir \"{}\": Not a directory (os error 20) -- node will fall "
        "back to "
        "moduleDir-relative path",
        folder.native());
    if (c.give_folder && !c.blocked)
      EXPECT_EQ(env["AGENT_BRAIN_PATH"], (folder / "agent-brain.json").native()) << c.name;
    else
      EXPECT_FALSE(env.contains("AGENT_BRAIN_PATH")) << c.name;
    // Compared with c.blocked, so the message must also be absent in the other two cases,
    // including the one where the host itself reports that it has no folder.
    EXPECT_EQ(machine.diagnostics().has(diagnostic), c.blocked) << c.name << machine.diagnostics().text();
    EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
  }
}

TEST_F(NodeProcessTest, SeedFailureIsADiagnosticOnly) {
  NodeMachine machine;
  // The node exits without reading its input; a pass phrase larger than the pipe keeps the
  // writer waiting until then, so the write meets the closed pipe.
  machine.scenario({{"stdin", "none"}, {"stay", false}, {"lock", false}, {"exit", 0}});
  // 1 MiB against the 64 KiB that a Linux pipe holds by default: the first part fits and the rest
  // has to wait for a reader that never comes.
  const std::string big(1 << 20, 'p');
  started_pid(start_node(machine.state, machine.launch(), big));
  // Polled because the start itself succeeds, and the failed write may be reported only after
  // start_node has returned.
  EXPECT_TRUE(eventually([&] {
    return machine.diagnostics().has(
        "[kelvorane-node-ui] failed to seed wallet passphrase via stdin: failed to write passphrase to child "
        "stdin: "
        "Broken pipe (os error 32)");
  })) << machine.diagnostics().text();
  // No diagnostic may carry the pass phrase. Looking for a run of 64 characters, not the whole
  // megabyte, also catches a shortened copy.
  EXPECT_EQ(machine.diagnostics().text().find(std::string(64, 'p')), std::string::npos);
}

TEST_F(NodeProcessTest, StatusReleasesAnExitedChildAndTheReaderStillRemovesItsLock) {
  NodeMachine machine;
  // A grandchild holds the node's standard output open, so its end comes only when it is killed.
  machine.scenario({{"actions", json::array({{{"grandchild", {{"inheritStdout", true}}}}})}});
  const auto pid = started_pid(start_node(machine.state, machine.launch(), "pw"));
  ASSERT_TRUE(eventually([&] { return machine.records("grandchild").size() == 1; }));
  ASSERT_TRUE(eventually([&] { return machine.lock_pid() == pid; }));
  const pid_t grandchild = machine.records("grandchild")[0]["pid"].get<pid_t>();

  // The node dies without removing its lock.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(
      eventually([&] { return node_status(machine.state) == CommandAnswer(status(false, std::nullopt)); }));
  EXPECT_FALSE(machine.child_pid());
  // Releasing an exited child through node_status does not raise the generation, unlike stop_node.
  EXPECT_EQ(machine.state->lock()->generation, 1u);
  // The lock must still name the dead node at this point. Otherwise its disappearance below could
  // not be put down to the output ending once the grandchild is killed.
  ASSERT_TRUE(machine.lock_pid() == pid);

  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(machine.lock_path()); }));
  EXPECT_TRUE(
      machine.diagnostics().has("[kelvorane-node-ui] released lock at " + machine.lock_path().native()));
}

TEST_F(NodeProcessTest, SignalHelpers) {
  const std::string einval = os_error_text(EINVAL);
  // Group 0 would be the caller's own group, this test included, so it is refused with a message
  // of its own before any system call could act on it.
  EXPECT_EQ(kill_process_group(0, SIGTERM), (std::expected<void, std::string>(std::unexpected(std::string(
                                                "refusing to signal process group 0 (our own group)")))));
  // Negated for kill(), group 1 would become -1, which addresses every process the caller may
  // signal. The other two do not fit a positive pid_t: as 32-bit signed values they are the
  // smallest integer and -1. Signal 0 only probes, so a mistake here would hurt nothing.
  for (const std::uint32_t id : {1u, 0x80000000u, 0xffffffffu})
    EXPECT_EQ(kill_process_group(id, 0), (std::expected<void, std::string>(std::unexpected(einval)))) << id;
  // 1 is missing from this list because, as a process id and not a group, it is valid.
  for (const std::uint32_t id : {0u, 0x80000000u, 0xffffffffu}) {
    EXPECT_EQ(send_signal(id, 0), (std::expected<void, std::string>(std::unexpected(einval)))) << id;
    EXPECT_FALSE(process_alive(id)) << id;
  }

  // Started in a group of its own so that one number can be probed both as a process and as a
  // group. After the wait both are gone, and both helpers report ESRCH.
  auto ended = process::spawn(process::SpawnOptions{.program = "/bin/true", .new_process_group = true});
  ASSERT_TRUE(ended);
  const auto dead = static_cast<std::uint32_t>(ended->pid());
  ended->wait();
  EXPECT_EQ(send_signal(dead, 0), (std::expected<void, std::string>(std::unexpected(os_error_text(ESRCH)))));
  EXPECT_EQ(kill_process_group(dead, 0),
            (std::expected<void, std::string>(std::unexpected(os_error_text(ESRCH)))));
  EXPECT_FALSE(process_alive(dead));
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));

  // A group of two: the signal reaches both.
  auto leader = process::spawn(process::SpawnOptions{.program = "/bin/sh",
                                                     .args = {"-c", "sleep 600 & wait"},
                                                     .new_process_group = true,
                                                     .stdout_mode = process::Stdio::null,
                                                     .stderr_mode = process::Stdio::null});
  ASSERT_TRUE(leader);
  const auto group = static_cast<std::uint32_t>(leader->pid());
  EXPECT_EQ(send_signal(group, 0), (std::expected<void, std::string>()));
  EXPECT_EQ(kill_process_group(group, SIGKILL), (std::expected<void, std::string>()));
  const auto ended_status = leader->wait();
  EXPECT_EQ(ended_status.signal, SIGKILL);
  // Waiting for the shell reaps only the shell. The group lasts until the sleep is gone and reaped
  // as well, by whichever process inherited it, so the probe is repeated until it fails.
  EXPECT_TRUE(eventually([&] { return kill_process_group(group, 0).has_value() == false; }));
}

TEST_F(NodeProcessTest, WritePasswordToStdin) {
  // With the reader gone, the message tells which write failed. "hunter2" fails at the pass
  // phrase; the empty one has no bytes to send there and fails only at the line feed.
  const struct {
    std::string passphrase;
    bool reader_open;
    std::string result;  // empty: success
  } cases[] = {
      {"hunter2", true, ""},
      {"", true, ""},
      {"hunter2", false, "failed to write passphrase to child stdin: Broken pipe (os error 32)"},
      {"", false, "failed to write passphrase newline: Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]);
    if (!c.reader_open) read_end.reset();
    // The write end is handed over for good, which is why its closing is checked below through the
    // bare number in fds[1].
    const auto result = write_password_to_stdin(UniqueFd(fds[1]), c.passphrase);
    if (c.result.empty()) {
      EXPECT_TRUE(result) << result.error();
      // The pipe was closed: the reader sees exactly the line, then the end.
      EXPECT_EQ(read_all(read_end.get()), (std::expected<std::string, int>(c.passphrase + "\n")));
    } else {
      // The error goes back to the caller as text, with the system's wording and its number: EPIPE
      // is 32.
      EXPECT_EQ(result, (std::expected<void, std::string>(std::unexpected(c.result))));
    }
    // Closed in every case.
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  }
}

TEST_F(NodeProcessTest, NonceForms) {
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::regex_match(make_self_update_nonce(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(make_self_update_nonce(), make_self_update_nonce());

  const uint128 all = ~static_cast<uint128>(0);
  // Fixed inputs show the layout: 16 bytes, least significant first, from the time multiplied
  // modulo 2^128 with the process id mixed into the low bytes. For {2, 1} the doubled multiplier
  // starts with byte 2a, the id turns it into 2b, and the carry out of the low 64 bits is the 01
  // in the ninth byte.
  const struct {
    uint128 nanos;
    std::uint32_t pid;
    const char* nonce;
  } cases[] = {
      {0, 0, "00000000000000000000000000000000"},
      {0, 0x01020304, "04030201000000000000000000000000"},
      // The multiplier itself, least significant byte first.
      {1, 0, "157c4a7fb979379e0000000000000000"},
      {2, 1, "2bf894fe72f36e3c0100000000000000"},
      // Wraps modulo 2^128: (2^128 - 1) * m is 2^128 - m.
      {all, 0, "eb83b5804686c861ffffffffffffffff"},
  };
  for (const auto& c : cases) EXPECT_EQ(nonce_from_time(c.nanos, c.pid), c.nonce);
}

// Whether a signal is pending for the whole process (it blocks it, so a sent one stays there).
bool sigterm_pending(pid_t pid) {
  const std::string status = test::proc_file(pid, "status");
  // "ShdPnd" holds the signals sent to the process as a whole, which is where kill() puts them;
  // those aimed at a single thread are listed under another name.
  const auto at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  // Skips the seven characters of the label; stoull passes over the white space after it and reads
  // the mask as hexadecimal.
  const auto mask = std::stoull(status.substr(at + 7), nullptr, 16);
  // Signal n is bit n - 1. SIGTERM is 15 on Linux, so a mask of 0000000000004000 means it is
  // pending.
  return (mask & (1ull << (SIGTERM - 1))) != 0;
}

// A process that is not ours to signal: it blocks SIGTERM, so a SIGTERM sent to it stays pending.
struct Bystander {
  Bystander() {
    // Perl blocks the signal first and prints afterwards. Setting $| turns off output buffering;
    // without it "ready" would sit in the buffer during the sleep and the read below would hang.
    auto started = process::spawn(process::SpawnOptions{
        .program = "/usr/bin/perl",
        .args =
            {"-e",
             "use POSIX; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGTERM)); $| = 1; print qq(ready\\n); "
             "sleep 600"},
        .new_process_group = true});
    EXPECT_TRUE(started);
    child.emplace(std::move(*started));
    // Once it has said so, its mask is in place.
    char c = 0;
    EXPECT_EQ(::read(child->take_stdout().get(), &c, 1), 1);
  }
  // SIGTERM is blocked in this process, so only SIGKILL ends it. The kill has to come before the
  // wait, which would otherwise last as long as the sleep.
  ~Bystander() {
    (void)child->kill(SIGKILL, process::KillScope::group);
    child->wait();
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child->pid()); }
  std::optional<process::Child> child;
};

TEST_F(NodeProcessTest, ReapOnExitStopsTheNodeAndItsGroup) {
  const struct {
    const char* name;
    bool ignore_sigterm;
    std::string diagnostic;  // {} is the child's id
  } cases[] = {
      {"ends on SIGTERM", false, "[kelvorane-node-ui] reap_on_exit: pid={} exited cleanly"},
      {"ignores SIGTERM", true, "[kelvorane-node-ui] reap_on_exit: killed child pid=Some({})"},
  };
  for (const auto& c : cases) {
    NodeMachine machine;
    // The grandchild survives SIGTERM either way: only SIGKILL to the group ends it.
    machine.scenario({{"ignoreSigterm", c.ignore_sigterm},
                      {"actions", json::array({{{"grandchild", {{"ignoreSigterm", true}}}}})}});
    const auto pid = started_pid(start_node(machine.state, machine.launch(), "pw"));
    // Both the grandchild and the lock file must exist before the hook runs, or the checks that
    // they are gone would pass without it having done anything.
    ASSERT_TRUE(eventually([&] { return machine.records("grandchild").size() == 1; })) << c.name;
    ASSERT_TRUE(eventually([&] { return machine.lock_pid() == pid; })) << c.name;
    const pid_t grandchild = machine.records("grandchild")[0]["pid"].get<pid_t>();

    reap_on_exit(machine.state);
    // The pattern comes from the table and is not a compile-time constant, hence fmt::runtime. For
    // process 42 the second case reads "killed child pid=Some(42)".
    const std::string diagnostic = fmt::format(fmt::runtime(c.diagnostic), pid);
    EXPECT_TRUE(machine.diagnostics().has(diagnostic)) << c.name << ": " << machine.diagnostics().text();
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<pid_t>(pid)); })) << c.name;
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); })) << c.name;
    EXPECT_FALSE(std::filesystem::exists(machine.lock_path())) << c.name;
    {
      auto held = machine.state->lock();
      EXPECT_FALSE(held->child);
      EXPECT_FALSE(held->cached_passphrase);
      EXPECT_EQ(held->self_update_nonce, "");
      // The hook leaves the state as stop_node does, with the generation raised a second time.
      EXPECT_EQ(held->generation, 2u);
    }
    // The hook runs twice per exit: the second run finds nothing and writes nothing.
    const std::string before = machine.diagnostics().text();
    reap_on_exit(machine.state);
    EXPECT_EQ(machine.diagnostics().text(), before);
  }
}

TEST_F(NodeProcessTest, ReapOnExitFallbackSignalsOnlyOurOwnChild) {
  // What the lock file says when the hook runs: the node's own entry, process 0, a live process
  // that is not ours, no file at all, or JSON cut off in the middle.
  enum class Lock { ours, zero, foreign, missing, corrupt };
  const struct {
    const char* name;
    Lock lock;
  } cases[] = {{"ours", Lock::ours},
               {"zero", Lock::zero},
               {"foreign", Lock::foreign},
               {"missing", Lock::missing},
               {"corrupt", Lock::corrupt}};
  for (const auto& c : cases) {
    NodeMachine machine;
    Bystander bystander;
    // The node has to outlive a SIGTERM from the fallback, since the checks at the end expect the
    // state to hold the same child and the lock file to be unchanged.
    machine.scenario({{"ignoreSigterm", true}});
    const auto pid = started_pid(start_node(machine.state, machine.launch(), "pw"));
    // The node must have written its own lock before the switch replaces it; a late write would
    // overwrite the prepared content.
    ASSERT_TRUE(eventually([&] { return machine.lock_pid() == pid; })) << c.name;
    switch (c.lock) {
      case Lock::ours:
        break;
      case Lock::zero:
        machine.write_lock(0, "ui");
        break;
      case Lock::foreign:
        machine.write_lock(bystander.pid(), "cli");
        break;
      case Lock::missing:
        std::filesystem::remove(machine.lock_path());
        break;
      case Lock::corrupt:
        test::write_file(machine.lock_path(), "{\"pid\": 12");
        break;
    }
    const auto lock_before = test::read_file(machine.lock_path());

    // Another thread holds the state for as long as the hook runs.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, done = false;
    std::thread holder([&] {
      // The state is locked before "holding" is set, so once the main thread sees the flag, the
      // hook is certain to meet a locked state.
      auto held = machine.state->lock();
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      // Waiting releases "mutex" but not "held", so the state stays locked until the main thread
      // sets "done" after the hook has returned.
      changed.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock lock(mutex);
      // The predicate also covers a notification sent before this wait began; the flag is then
      // already true and the wait returns at once.
      changed.wait(lock, [&] { return holding; });
    }
    reap_on_exit(machine.state);
    {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    // The holder gives up the state only when its function returns, so it is joined before the
    // state is locked again below.
    holder.join();

    EXPECT_TRUE(machine.diagnostics().has(
        "[kelvorane-node-ui] reap_on_exit: lock contention, fell back to PID-only kill"))
        << c.name;
    // Checked in every case, not only "foreign". The bystander blocks SIGTERM, so one sent to it
    // would still be pending and could not have been missed.
    EXPECT_FALSE(sigterm_pending(static_cast<pid_t>(bystander.pid()))) << c.name;
    if (c.lock == Lock::ours) {
      // Delivery and the node's record of it happen in another process, so the record is awaited
      // before its first entry is read.
      EXPECT_TRUE(eventually([&] { return !machine.records("signal").empty(); })) << c.name;
      EXPECT_EQ(machine.records("signal")[0]["signal"], "SIGTERM");
    }
    // Nothing else changed: the state, its child, its pass phrase and the lock file.
    {
      auto held = machine.state->lock();
      ASSERT_TRUE(held->child) << c.name;
      EXPECT_EQ(held->child->pid(), static_cast<pid_t>(pid));
      EXPECT_TRUE(held->cached_passphrase);
      // The fallback works without the state and so cannot clear it: the generation is still the 1
      // set by the start.
      EXPECT_EQ(held->generation, 1u);
    }
    EXPECT_EQ(test::read_file(machine.lock_path()), lock_before) << c.name;
    // The child is still held, so an ordinary stop succeeds and ends the node that ignored SIGTERM
    // before the next case starts.
    EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
  }
}

}  // namespace
}  // namespace kel
