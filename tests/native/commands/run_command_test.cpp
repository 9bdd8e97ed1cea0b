/*
 * Checks the path of a subcommand through run_subcommand: validation of its arguments, the start
 * of a node child, the optional pass phrase on its input, the time limit and the answer built from
 * its output. Validation and time limits are tested directly, the rest with a fake node program
 * that records what it received. Most failures come back as a normal answer with success set to
 * false; a missing package is a real error instead. Tests therefore check first that there is an
 * answer and then compare its JSON text.
 */
#include "commands/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "one_shot_machine.h"

namespace kel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::OneShotMachine;

// Builds the expected answer. All three keys are present each time, and a missing error is null,
// which differs from an empty string. Comparing dump() texts makes the key order part of the
// check.
ordered_json result(bool success, const std::string& output, const std::optional<std::string>& error) {
  return ordered_json{
      {"success", success}, {"output", output}, {"error", error ? ordered_json(*error) : nullptr}};
}

// One table for every rule: empty `refusal` means admitted.
TEST(RunCommandValidation, RefusalsAndAdmissions) {
  // The two lengths sit on either side of the limit: 512 bytes pass and 513 are refused, for plain
  // arguments and for config values.
  const std::string a512(512, 'a');
  const std::string a513(513, 'a');
  // Rows with two faults at once fix the order of the checks. A '-' followed by 512 letters is 513
  // bytes and is reported as too long, so length comes before the leading dash. `--set-foo` with
  // 600 bytes is an invalid flag, so the flag name comes before the length of its value. `--show`
  // with 600 bytes is too long, so length comes before the rule that it takes no value.
  const struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {"stake", {}, "`stake` expects exactly 1 argument (amount); got 0"},
      {"stake", {"1.5"}, ""},
      {"stake",
       {"-1"},
       "Invalid stake: positional arguments must not start with '-' (would be parsed as a flag)"},
      {"unstake", {"1", "2"}, "`unstake` expects exactly 1 argument (amount); got 2"},
      {"deposit-sol", {""}, "Invalid deposit-sol: empty argument"},
      {"deposit-klv", {}, ""},
      {"deposit-klv", {"5"}, ""},
      {"deposit-klv",
       {"-5"},
       "Invalid deposit-klv: positional arguments must not start with '-' (would be parsed as a flag)"},
      {"deposit-klv", {"1", "2"}, "`deposit-klv` expects 0 or 1 argument; got 2"},
      {"withdraw-sol",
       {"1", "addr with blank"},
       "Invalid withdraw-sol: argument contains characters outside the safe set"},
      {"withdraw-sol",
       {"-1", "addr with blank"},
       "Invalid withdraw-sol: positional arguments must not start with '-' (would be parsed as a flag)"},
      {"withdraw-klv", {"1", "https://x.example/p?a=b&c=d%20_+:"}, ""},
      {"withdraw-klv", {}, "`withdraw-klv` expects 1 or 2 arguments; got 0"},
      {"withdraw-klv", {"1", "2", "3"}, "`withdraw-klv` expects 1 or 2 arguments; got 3"},
      {"stake", {a512}, ""},
      {"stake", {a513}, "Invalid stake: argument exceeds 512 bytes"},
      {"stake", {"-" + a512}, "Invalid stake: argument exceeds 512 bytes"},
      {"stake", {"\u00e9"}, "Invalid stake: argument contains characters outside the safe set"},
      {"stake", {"1\n"}, "Invalid stake: argument contains characters outside the safe set"},
      {"stake", {std::string("1\0", 2)}, "Invalid stake: argument contains characters outside the safe set"},
      {"stake", {"1;rm"}, "Invalid stake: argument contains characters outside the safe set"},
      {"claim-rewards", {}, ""},
      {"claim-rewards", {"x"}, "`claim-rewards` expects no arguments; got 1"},
      {"claim-wo-rewards", {}, ""},
      {"export-key", {"a", "b"}, "`export-key` expects no arguments; got 2"},
      {"config", {"--show"}, ""},
      {"config", {"--set-name"}, "`config` with a single arg only accepts `--show`; got `--set-name`"},
      {"config", {"--show", "x"}, "`config --show` does not take a value"},
      {"config", {"--show", ""}, "`config --show` does not take a value"},
      {"config", {"--show", std::string(600, 'x')}, "Invalid config value for --show: exceeds 512 bytes"},
      {"config", {"--set-name", "Mein Kn\u00f6ten \u00e0 la carte"}, ""},
      {"config", {"--set-name", ""}, ""},
      {"config", {"--set-rpc-url", a512}, ""},
      {"config", {"--set-llm-key", a513}, "Invalid config value for --set-llm-key: exceeds 512 bytes"},
      {"config", {"--set-name", "a\nb"}, "Invalid config value for --set-name: contains control characters"},
      {"config",
       {"--set-model", "a\x7f"},
       "Invalid config value for --set-model: contains control characters"},
      {"config",
       {"--set-llm-url", "a\xc2\x85"},
       "Invalid config value for --set-llm-url: contains control characters"},
      {"config", {"--set-llm-url", "a\xc2\xa0"}, ""},  // U+00A0 is not a control character
      {"config", {"--set-foo", "x"}, "Invalid config flag: --set-foo"},
      {"config", {"--set-foo", std::string(600, 'x')}, "Invalid config flag: --set-foo"},
      {"config", {}, "`config` expects 1 or 2 arguments; got 0"},
      {"config", {"--set-name", "a", "b"}, "`config` expects 1 or 2 arguments; got 3"},
      {"Stake", {"1"}, "Command `Stake` is not in the allowlist. Refusing to invoke."},
      {"start", {}, "Command `start` is not in the allowlist. Refusing to invoke."},
      {"wallet-verify", {}, "Command `wallet-verify` is not in the allowlist. Refusing to invoke."},
      {"", {}, "Command `` is not in the allowlist. Refusing to invoke."},
  };
  for (const auto& c : cases) {
    // An admitted command is mapped to the empty string, so one comparison covers both results and
    // an unexpected refusal shows its text.
    const auto checked = validate_command_args(c.command, c.args);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.command << " " << c.args.size();
  }
}

// Two limits exist, 120 and 30 seconds. The shorter one is also the fallback for names that are
// not known, and the match is case-sensitive: "Stake" gets 30 seconds where "stake" gets 120.
TEST(RunCommandValidation, TimeLimits) {
  for (const char* name : {"stake", "unstake", "deposit-sol", "deposit-klv", "withdraw-sol", "withdraw-klv",
                           "claim-rewards", "claim-wo-rewards"}) {
    EXPECT_EQ(timeout_for(name), std::chrono::seconds(120)) << name;
  }
  for (const char* name : {"export-key", "config", "Stake", "anything"}) {
    EXPECT_EQ(timeout_for(name), std::chrono::seconds(30)) << name;
  }
}

// A refusal is an answer, not an error. The locations hold no package, so if the search ran first
// this call would fail with ERR_CLI_MISSING instead.
TEST(RunCommand, RefusedWithoutAChild) {
  OneShotMachine machine;
  // The refusal comes before the package search.
  const auto answer =
      run_subcommand("stake", {"-1"}, std::nullopt, std::chrono::seconds(30), machine.nowhere());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            result(false, "",
                   "Invalid stake: positional arguments must not start with '-' (would be parsed as a flag)")
                .dump());
  EXPECT_TRUE(machine.records().empty());
}

// What the child receives: its arguments, environment, input and process group.
TEST(RunCommand, WhatTheChildReceives) {
  // No pass phrase and an empty one are different cases: the empty one is still sent, as a lone
  // line break.
  const struct Case {
    const char* name;
    std::optional<std::string> password;
  } cases[] = {{"no pass phrase", std::nullopt}, {"empty pass phrase", ""}, {"pass phrase", "pw words"}};
  for (const auto& c : cases) {
    // A new machine for each case, because only_run() expects the records of a single run.
    OneShotMachine machine;
    const auto answer = run_subcommand("withdraw-sol", {"1.5", "Addr9"}, c.password, std::chrono::seconds(30),
                                       machine.where());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), result(true, "ok withdraw-sol 1.5 Addr9\n", std::nullopt).dump()) << c.name;
    const json run = machine.only_run();
    const std::vector<std::string> argv = run["argv"];
    // Skips the first two entries of argv and compares the rest, which must be the subcommand
    // followed by its arguments in the order given. The pass phrase is not among them.
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()),
              (std::vector<std::string>{"withdraw-sol", "1.5", "Addr9"}));
    EXPECT_EQ(run["env"]["NODE_ENV"], "production") << c.name;
    EXPECT_EQ(run["pgid"], run["pid"]) << c.name;  // it leads a group of its own
    if (c.password) {
      EXPECT_EQ(run["env"]["KELVORANE_PASSPHRASE_FROM_STDIN"], "true") << c.name;
      EXPECT_EQ(run["stdinText"], *c.password + "\n") << c.name;
      // The child must see the end of its input after the line; if the pipe stayed open, a child
      // that reads to the end would hang.
      EXPECT_EQ(run["stdinEof"], true) << c.name;
    } else {
      EXPECT_FALSE(run["env"].contains("KELVORANE_PASSPHRASE_FROM_STDIN")) << c.name;
      // With no pass phrase the child reads from /dev/null, so it gets an immediate end of input
      // and cannot take input meant for this process.
      EXPECT_EQ(run["fds"]["0"], "/dev/null") << c.name;
    }
    // The child has been waited for by the time the answer is returned, so it does not stay behind
    // as a zombie.
    EXPECT_TRUE(test::reaped(run["pid"].get<pid_t>()));
  }
}

// Shows how exit code and streams become an answer. On exit 0 standard error is ignored and the
// error is null. On any other code tested here the error is the cleaned standard error, which is
// an empty string, not null, if nothing was written.
TEST(RunCommand, Outcomes) {
  // A known harmless line. The last case puts it between two real messages and expects it to be
  // gone from the error.
  const std::string noise = "bigint: Failed to load bindings, pure JS will be used";
  const struct Case {
    const char* name;
    json entry;
    ordered_json expected;
  } cases[] = {
      {"exit 0 with standard error",
       {{"actions", json::array({{{"out", "done"}}, {{"err", "warning"}}})}, {"exit", 0}},
       result(true, "done\n", std::nullopt)},
      {"exit 1 with nothing", {{"exit", 1}}, result(false, "", "")},
      {"exit 3: the whole output and the cleaned standard error",
       {{"actions", json::array({{{"out", "line 1"}},
                                 {{"outRaw", "bGluZSAyDQr/"}},
                                 {{"err", "bad\r"}},
                                 {{"err", noise}},
                                 {{"err", "worse"}}})},
        {"exit", 3}},
       result(false, "line 1\nline 2\r\n\xEF\xBF\xBD", "bad\nworse")},
  };
  // In the exit 3 case the two streams are treated differently. Standard output keeps its "\r\n"
  // and final characters, with an invalid byte replaced by U+FFFD. Standard error loses the "\r",
  // the noise line and the last line break, which leaves "bad\nworse".
  for (const auto& c : cases) {
    OneShotMachine machine;
    machine.scenario({{"claim-rewards", c.entry}});
    const auto answer =
        run_subcommand("claim-rewards", {}, std::nullopt, std::chrono::seconds(30), machine.where());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), c.expected.dump()) << c.name;
  }
}

// Past its limit the whole group goes, grandchildren included, and the output is dropped;
// the same when the child never reads its pass phrase.
TEST(RunCommand, PastTheLimitTheGroupIsKilled) {
  // 2 << 20 is 2097152 bytes, far more than a pipe normally holds. If the child never reads, the
  // write cannot finish, so the limit has to cover writing the pass phrase as well as waiting for
  // the exit.
  const std::string big(2 << 20, 'p');
  const struct Case {
    const char* name;
    json entry;
    std::optional<std::string> password;
  } cases[] = {
      {"a child that never ends",
       {{"actions", json::array({{{"out", "printed before"}}, {{"grandchild", json::object()}}})},
        {"stay", true}},
       std::nullopt},
      {"a pass phrase that is never read",
       {{"stdin", "none"},
        {"actions", json::array({{{"grandchild", {{"ignoreSigterm", true}}}}})},
        {"stay", true}},
       big},
  };
  for (const auto& c : cases) {
    // Needed before the child starts: when the child dies its grandchild is orphaned, and this
    // process can only wait for it if it is the one that inherits it.
    test::Subreaper subreaper;
    OneShotMachine machine;
    machine.scenario({{"stake", c.entry}});
    // Short enough to keep the test quick, yet long enough for the fake to start its grandchild
    // and write both records before the kill.
    const auto answer =
        run_subcommand("stake", {"1"}, c.password, std::chrono::seconds(3), machine.where());
    ASSERT_TRUE(answer) << answer.error();
    // The text printed before the limit is not in the answer, and the 3s in the message comes from
    // the limit passed above.
    EXPECT_EQ(answer->dump(), result(false, "", "Command `stake` timed out after 3s.").dump()) << c.name;
    const json run = machine.only_run();
    EXPECT_TRUE(test::reaped(run["pid"].get<pid_t>())) << c.name;
    const auto grandchildren = machine.records("grandchild");
    ASSERT_EQ(grandchildren.size(), 1u) << c.name;
    // The grandchild is in the group led by the child, which is why one signal to the group
    // reaches both.
    EXPECT_EQ(grandchildren[0]["pgid"], run["pid"]) << c.name;
    // Reads how the grandchild ended. It must be SIGKILL, since one of the cases ignores SIGTERM
    // and would survive a gentler signal.
    EXPECT_EQ(test::Subreaper::wait_for_orphan(grandchildren[0]["pid"].get<pid_t>()), SIGKILL) << c.name;
  }
}

// The fake reads a single line and takes no more. The pass phrase begins with "x\n", so that line
// is over at once while about 2 MiB are still to be written, and the write fails with a broken
// pipe. That must come back as an answer and not end this process through SIGPIPE. The 60 second
// limit keeps a timeout from being the reason.
TEST(RunCommand, PassPhraseNotWritten) {
  OneShotMachine machine;
  machine.scenario({{"export-key", {{"stdin", "line"}}}});
  const auto answer = run_subcommand("export-key", {}, "x\n" + std::string(2 << 20, 'p'),
                                     std::chrono::seconds(60), machine.where());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            result(false, "", "failed to write passphrase to child stdin: Broken pipe (os error 32)").dump());
  // The answer may arrive before the child has been reaped, so its state is polled every 5 ms and
  // not checked just once.
  const pid_t pid = machine.only_run()["pid"].get<pid_t>();
  while (!test::reaped(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Separates two failures that both prevent a run. Without the package there is no answer at all,
// only an error; with a node file that cannot be executed there is an answer with success set to
// false.
TEST(RunCommand, NodeProgramMissingOrNotStartable) {
  OneShotMachine machine;
  const auto missing =
      run_subcommand("stake", {"1"}, std::nullopt, std::chrono::seconds(30), machine.nowhere());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ERR_CLI_MISSING")) << missing.error();

  auto where = machine.where();
  // The file exists but has mode 0644, with no execute permission for anyone, so starting it fails
  // with error 13.
  test::write_file(machine / "other/node", "not a program");
  ::chmod((machine / "other/node").c_str(), 0644);
  where.node_binaries = {machine / "other/node"};
  // A pass phrase is given on purpose: the answer must name the failed start, not a failed write
  // to a child that never ran.
  const auto answer = run_subcommand("stake", {"1"}, "pw", std::chrono::seconds(30), where);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            result(false, "",
                   "Failed to run node CLI (stake): Permission denied (os error 13). Is Node.js installed?")
                .dump());
}

}  // namespace
}  // namespace kel
