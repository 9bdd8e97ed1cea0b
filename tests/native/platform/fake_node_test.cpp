// The fake node program run through the child-process wrapper: each run's record (arguments,
// environment, standard input, process group), its outputs, its lock file, and its scenario
// behaviours (ignored SIGTERM, a grandchild in its group, raw bytes, a closed standard output).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process.h"

namespace kel::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFakeNode = fs::path(KEL_TESTS_DIR) / "fake-node";

// Two minutes is far longer than these runs need, so a stuck child ends in a failed check instead
// of a hang.
std::chrono::steady_clock::time_point far_deadline() {
  return std::chrono::steady_clock::now() + 120s;
}

// Polls every 5 ms for at least 30 s (6000 × 5 ms), then checks once more after the last sleep.
// The condition runs many times, so it must be harmless to repeat.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 6000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Reads the state letter from /proc. The program name stands in parentheses and may itself contain
// blanks or ')', so the search starts from the last ')': in "42 (node) S 1" it is at index 8 and
// the state at index 10. A missing file leaves the text empty and counts as dead. So does a zombie
// (Z), which keeps its /proc entry until its parent reaps it.
bool process_dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  return text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits, with '=' for digits that
// have no input byte. "ab" gives n = 0x616200, digits 24, 22 and 8, hence "YWI=".
std::string base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to uint8_t matter for bytes such as 0xff: a signed char would be sign-extended and
    // spill into the other bits of n.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<uint8_t>(bytes[i + 2]);
    text += digits[(n >> 18) & 63];
    text += digits[(n >> 12) & 63];
    text += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return text;
}

// A private HOME, data directory, record and scenario for one test.
class FakeNodeTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "kel-fake-node-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    fs::create_directories(root_ / "home");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path data_dir() const { return root_ / "data"; }
  fs::path record_file() const { return root_ / "record.jsonl"; }

  // The temporary stream is closed at the end of the statement, so the scenario is complete on
  // disk before a child can be spawned.
  void write_scenario(const json& scenario) { std::ofstream(root_ / "scenario.json") << scenario.dump(); }

  // Builds the command line and environment for one run of the fake node. Tests add variables to
  // the returned options before spawning; the start test expects the child to report exactly this
  // map, with nothing inherited from the test process.
  SpawnOptions node(std::vector<std::string> args, const char* package = "package",
                    const char* entry = "index.js") {
    SpawnOptions options;
    options.program = KEL_NODE_EXECUTABLE;
    options.args = {(kFakeNode / package / "dist" / entry).string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root_ / "home").string()},
        {"KELVORANE_HOME", data_dir().string()},
        {"FAKE_NODE_RECORD", record_file().string()},
    };
    // The scenario is picked up only if its file exists by now, so write_scenario has to be called
    // before node.
    if (fs::exists(root_ / "scenario.json"))
      options.env["FAKE_NODE_SCENARIO"] = (root_ / "scenario.json").string();
    return options;
  }

  // Reads the record file afresh on each call, so it can be polled while a child is still adding
  // to it. A file that does not exist yet gives an empty list; a line that is not whole JSON makes
  // parse throw.
  std::vector<json> records(const std::string& kind) const {
    std::vector<json> found;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);) {
      auto entry = json::parse(line);
      if (entry["kind"] == kind) found.push_back(entry);
    }
    return found;
  }

  fs::path root_;
};

Child spawn_ok(const SpawnOptions& options) {
  auto child = spawn(options);
  // Throws because gtest's ASSERT macros work only in functions returning void; gtest reports the
  // exception as a test failure.
  if (!child) throw std::runtime_error("spawn failed: " + std::to_string(child.error()));
  return std::move(*child);
}

// Reads from fd until the text has been seen (or the stream ends); returns everything read.
std::string read_until(int fd, std::string_view wanted) {
  std::string seen;
  char buffer[4096];
  // Searches all the text so far, not just the last chunk, so a match split across two reads is
  // found. The result may run past the wanted text if one read delivered more.
  while (seen.find(wanted) == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

TEST_F(FakeNodeTest, StartReadsPassphraseHoldsLockAndDiesOfSigterm) {
  auto options = node({"start"});
  options.env["KELVORANE_PASSPHRASE_FROM_STDIN"] = "true";
  options.env["KELVORANE_LAUNCH_SOURCE"] = "ui";
  options.env["KELVORANE_SELF_UPDATE_NONCE"] = "0123456789abcdef0123456789abcdef";
  options.env["NODE_ENV"] = "production";
  options.new_process_group = true;
  options.stdin_mode = Stdio::pipe;
  auto child = spawn_ok(options);
  {
    // The inner block limits the life of the pipe's write end, so the child sees end of input
    // right after the line.
    auto input = child.take_stdin();
    ASSERT_TRUE(write_all(input.get(), "correct horse\n").has_value());
  }
  auto out = child.take_stdout();
  // Waiting for the last startup line also orders the checks below: the lock file and run record
  // are then read without polling.
  std::string seen = read_until(out.get(), "plain line without a prefix\n");
  EXPECT_EQ(seen,
            "12:00:00.123 INFO Kelvorane node starting\n"
            "12:00:01 \x1b[32mINFO\x1b[0m connected to coordinator\n"
            "plain line without a prefix\n");

  auto lock = json::parse(std::ifstream(data_dir() / "node.lock"));
  EXPECT_EQ(lock["pid"], child.pid());
  EXPECT_EQ(lock["source"], "ui");
  EXPECT_TRUE(lock["startedAt"].get<std::string>().ends_with("Z"));

  auto runs = records("run");
  ASSERT_EQ(runs.size(), 1u);
  const auto& run = runs[0];
  EXPECT_EQ(run["pid"], child.pid());
  // A process that leads its own group has a group id equal to its pid, which is what
  // new_process_group asks for.
  EXPECT_EQ(run["pgid"], child.pid());
  EXPECT_EQ(run["argv"],
            json({KEL_NODE_EXECUTABLE, (kFakeNode / "package/dist/index.js").string(), "start"}));
  EXPECT_EQ(run["stdin"], base64("correct horse\n"));
  EXPECT_EQ(run["stdinEof"], true);  // nothing followed the line: the pipe was closed after it
  EXPECT_EQ(run["env"], json(options.env));
  EXPECT_EQ(run["home"], data_dir().string());

  ASSERT_TRUE(child.kill(SIGTERM, KillScope::group).has_value());
  auto output = collect(child, far_deadline(), KillScope::group);
  EXPECT_FALSE(output.timed_out);
  // The status shows death by the signal and not an exit code, yet the lock file is gone: the node
  // cleans up first and still ends by SIGTERM.
  EXPECT_EQ(output.status.signal, SIGTERM);
  EXPECT_EQ(output.err, "12:00:02 WARN peer table is empty\n");
  EXPECT_FALSE(fs::exists(data_dir() / "node.lock"));
  EXPECT_EQ(records("signal").at(0)["ignored"], false);
}

TEST_F(FakeNodeTest, OneShotRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* package;
    const char* entry;
    std::optional<std::string> passphrase;  // piped with KELVORANE_PASSPHRASE_FROM_STDIN, else null input
    std::string out_prefix;
    int exit_code;
  };
  // The rows share one HOME and data directory and run in order. "verify before create" fails
  // because no wallet exists yet, "create again" because one does, and the later verify rows
  // depend on the pass phrase given in "create".
  const Case cases[] = {
      {"version", {"--version"}, "package", "index.js", std::nullopt, "0.8.97\n", 0},
      {"bootstrap entry", {"--version"}, "package-bootstrap", "bootstrap.js", std::nullopt, "0.8.97\n", 0},
      {"short pass phrase", {"wallet-create", "--name", "n"}, "package", "index.js", "short", "", 1},
      {"verify before create", {"wallet-verify"}, "package", "index.js", "long enough", "", 1},
      {"create",
       {"wallet-create", "--name", " my node "},
       "package",
       "index.js",
       "long enough",
       "__WALLET_OK__ ",
       0},
      {"create again", {"wallet-create", "--name", "x"}, "package", "index.js", "long enough", "", 1},
      {"verify wrong", {"wallet-verify"}, "package", "index.js", "wrong pass", "", 1},
      {"verify", {"wallet-verify"}, "package", "index.js", "long enough", "__WALLET_OK__ ", 0},
      {"allow-listed",
       {"withdraw-sol", "1.5", "addr"},
       "package",
       "index.js",
       "",
       "ok withdraw-sol 1.5 addr\n",
       0},
      {"chain-info", {"chain-info"}, "package", "index.js", std::nullopt, "__CHAIN_INFO__ {", 0},
      {"install-deps", {"install-deps"}, "package", "index.js", std::nullopt, "[INSTALL_PROGRESS] {", 0},
      {"unknown", {"Stake"}, "package", "index.js", std::nullopt, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = node(c.args, c.package, c.entry);
    // An empty pass phrase differs from none: the "allow-listed" row still gets a pipe carrying a
    // single newline, while rows with nullopt run with null input.
    if (c.passphrase) {
      options.env["KELVORANE_PASSPHRASE_FROM_STDIN"] = "true";
      options.stdin_mode = Stdio::pipe;
    }
    auto child = spawn_ok(options);
    if (c.passphrase) {
      auto input = child.take_stdin();
      ASSERT_TRUE(write_all(input.get(), *c.passphrase + "\n").has_value());
    }
    auto output = collect(child, far_deadline(), KillScope::child);
    EXPECT_EQ(output.status.code, c.exit_code) << output.err;
    // Rows with an empty prefix accept any output, so for them the exit code is the deciding
    // check.
    EXPECT_TRUE(output.out.starts_with(c.out_prefix)) << output.out;

    // The record file grows with each row, so the newest run is the last entry.
    auto run = records("run").back();
    EXPECT_EQ(run["pid"], child.pid());
    EXPECT_EQ(run["entry"], (kFakeNode / c.package / "dist" / c.entry).string());
    // Two more than the row's arguments, for the node executable and the script path:
    // {"--version"} is recorded as three entries.
    EXPECT_EQ(run["argv"].size(), c.args.size() + 2);
    EXPECT_EQ(run["stdin"], c.passphrase ? base64(*c.passphrase + "\n") : "");
    EXPECT_TRUE(run["fds"]["0"].get<std::string>().starts_with(c.passphrase ? "pipe:[" : "/dev/null"));
    EXPECT_EQ(run["pgid"], getpgrp());  // in our group unless asked otherwise
  }
  // The wallet code words and the chain record are where the application looks for them.
  auto child = spawn_ok(node({"chain-info"}));
  auto output = collect(child, far_deadline(), KillScope::child);
  // Parsing starts at the first '{' to skip the __CHAIN_INFO__ marker in front of the JSON.
  auto record = json::parse(output.out.substr(output.out.find('{')));
  EXPECT_EQ(record.size(), 21u);
  // The name given in the "create" row comes back with its outer blanks intact.
  EXPECT_EQ(record["nodeName"], " my node ");
}

TEST_F(FakeNodeTest, WalletCodeWords) {
  struct Case {
    std::vector<std::string> args;
    std::string passphrase;
    const char* code_word;
  };
  // Order matters here too: each row finds the wallet state left by the rows before it. Seven
  // characters are too short and eight are enough, so the first and third rows sit on either side
  // of the limit.
  const Case cases[] = {
      {{"wallet-create", "--name", "n"}, "1234567", "PASSWORD_TOO_SHORT"},
      {{"wallet-verify"}, "12345678", "WALLET_NOT_FOUND"},
      {{"wallet-create", "--name", "n"}, "12345678", "__WALLET_OK__"},
      {{"wallet-create", "--name", "n"}, "12345678", "WALLET_ALREADY_EXISTS"},
      {{"wallet-verify"}, "87654321", "INVALID_PASSWORD"},
      {{"wallet-verify"}, "12345678", "__WALLET_OK__"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_word);
    auto options = node(c.args);
    options.env["KELVORANE_PASSPHRASE_FROM_STDIN"] = "true";
    options.stdin_mode = Stdio::pipe;
    auto child = spawn_ok(options);
    // The taken pipe end is a temporary that lives until the end of this statement, so it closes
    // as soon as the line is written and before collect starts waiting.
    ASSERT_TRUE(write_all(child.take_stdin().get(), c.passphrase + "\n").has_value());
    auto output = collect(child, far_deadline(), KillScope::child);
    // Both streams are joined because the check does not care which of them carries the code word.
    EXPECT_NE((output.out + output.err).find(c.code_word), std::string::npos) << output.out << output.err;
  }
}

TEST_F(FakeNodeTest, IgnoredSigtermAndGrandchildInItsGroup) {
  // "ready" comes last in the actions, so once it has been read both grandchildren have been
  // started and recorded. Only the first one shares the node's standard output.
  write_scenario({{"start",
                   {{"ignoreSigterm", true},
                    {"actions", json::array({{{"grandchild", {{"inheritStdout", true}}}},
                                             {{"grandchild", json::object()}},
                                             {{"out", "ready"}}})}}}});
  auto options = node({"start"});
  options.new_process_group = true;
  auto child = spawn_ok(options);
  auto out = child.take_stdout();
  ASSERT_EQ(read_until(out.get(), "ready\n"), "ready\n");

  auto grandchildren = records("grandchild");
  ASSERT_EQ(grandchildren.size(), 2u);
  for (const auto& grandchild : grandchildren) {
    EXPECT_EQ(grandchild["pgid"], child.pid());
    EXPECT_EQ(grandchild["parent"], child.pid());
  }

  // Signals the node alone, so the grandchildren stay alive for the group kill further down.
  ASSERT_TRUE(child.kill(SIGTERM, KillScope::child).has_value());
  // kill returns before the node has handled the signal, so its record has to be polled for.
  ASSERT_TRUE(eventually([&] { return !records("signal").empty(); }));
  EXPECT_EQ(records("signal")[0]["ignored"], true);
  EXPECT_FALSE(child.exited());
  EXPECT_TRUE(fs::exists(data_dir() / "node.lock"));

  // A deadline that has passed: SIGKILL to the whole group, grandchildren included.
  auto output = collect(child, std::chrono::steady_clock::now(), KillScope::group);
  EXPECT_TRUE(output.timed_out);
  EXPECT_EQ(output.status.signal, SIGKILL);
  for (const auto& grandchild : grandchildren) {
    // The grandchildren are not children of this process and cannot be waited for here, hence the
    // polling through /proc.
    EXPECT_TRUE(eventually([&] { return process_dead(grandchild["pid"].get<pid_t>()); }));
  }
  // The one that inherited standard output held it open; with it gone, the stream ends.
  EXPECT_TRUE(read_all(out.get()).has_value());
  EXPECT_TRUE(fs::exists(data_dir() / "node.lock"));  // a killed node leaves its lock behind
}

TEST_F(FakeNodeTest, RawBytesThenClosedStdoutWhileRunning) {
  auto release = root_ / "release";
  // The raw bytes travel as base64 because 0xff and 0xfe are not valid UTF-8, and dump() throws on
  // such strings. The final waitFile action keeps the node alive until the test creates the
  // release file, which gives the checks in between a process that is certainly still running.
  write_scenario({{"start",
                   {{"stay", false},
                    {"exit", 4},
                    {"actions", json::array({{{"outRaw", base64("bad \xff\xfe bytes\n")}},
                                             {{"selfUpdate", {{"prefix", "12:00:00 INFO "}}}},
                                             {{"closeStdout", true}},
                                             {{"err", "still running"}},
                                             {{"waitFile", release.string()}}})}}}});
  auto options = node({"start"});
  options.env["KELVORANE_SELF_UPDATE_NONCE"] = "feedfacefeedfacefeedfacefeedface";
  auto child = spawn_ok(options);
  auto out = child.take_stdout();
  auto all = read_all(out.get());  // ends although the node keeps running
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all,
            "bad \xff\xfe bytes\n12:00:00 INFO [SELF_UPDATE_RESTART] nonce=feedfacefeedfacefeedfacefeedface "
            "v1.2.3 pid=" +
                std::to_string(child.pid()) + "\n");
  auto err = child.take_stderr();
  EXPECT_EQ(read_until(err.get(), "still running\n"), "still running\n");
  EXPECT_FALSE(child.exited());
  // Creating the file lets the node finish its actions and leave with the scenario's exit code 4.
  // It removes its lock on this ordinary exit, unlike after SIGKILL.
  std::ofstream(release).put('x');
  EXPECT_EQ(child.wait().code, 4);
  EXPECT_FALSE(fs::exists(data_dir() / "node.lock"));
}

TEST_F(FakeNodeTest, ExitsWithoutReadingItsInput) {
  // By default, writing to a pipe without a reader raises SIGPIPE and kills the writer, here the
  // test program; with the signal ignored, the write fails with EPIPE instead.
  ignore_sigpipe();
  write_scenario({{"start", {{"stdin", "none"}, {"stay", false}, {"exit", 0}}}});
  auto options = node({"start"});
  options.env["KELVORANE_PASSPHRASE_FROM_STDIN"] = "true";
  options.stdin_mode = Stdio::pipe;
  auto child = spawn_ok(options);
  auto input = child.take_stdin();
  // Waiting comes before writing so that the read end is surely gone. With the node still running,
  // the short text would fit in the pipe's buffer and the write would succeed.
  EXPECT_EQ(child.wait().code, 0);
  auto written = write_all(input.get(), "pass phrase\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EPIPE);
  EXPECT_EQ(records("run").at(0)["stdin"], "");
}

}  // namespace
}  // namespace kel::process
