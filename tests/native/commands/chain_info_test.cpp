/*
 * Tests the way from a chain-info run to its JSON record in three layers. The lowest feeds payload
 * text to parse_chain_info and turns the result into a record with to_json; the middle one gives
 * chain_info_from_output the two captured streams, in which it must find the marker line; the top
 * one has run_chain_info start a process set up by OneShotMachine. The layers share the payload
 * that object() builds and the key list the record must match. A table row describes either a
 * record or an error text, and the loop below the table picks its checks by that.
 */
#include "commands/chain_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "one_shot_machine.h"

namespace kel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::OneShotMachine;

// The record must hold all 21 keys in this order, even when the payload has just the 17 required
// ones: wallet, rewardsByType, tier and nodeName are then filled with null or an empty object.
const std::vector<std::string> keys_in_order = {"wallet",
                                                "sol",
                                                "klv",
                                                "staked",
                                                "rewardsPending",
                                                "stakeAccountExists",
                                                "stakeLockedUntil",
                                                "tokenAccountExists",
                                                "coordinatorReachable",
                                                "vaultClaimableKlv",
                                                "rewardsByType",
                                                "presencePoints",
                                                "totalWins",
                                                "totalSubmissions",
                                                "unclaimedKlv",
                                                "totalClaimedKlv",
                                                "canaryStrikes",
                                                "anomalyWarnings",
                                                "attestationFailures",
                                                "tier",
                                                "nodeName"};

// The 17 required keys and nothing else, in the node program's words.
const std::string required_only =
    R"("sol":1.5,"klv":1200,"staked":500,"rewardsPending":12.25,"stakeAccountExists":true,)"
    R"("stakeLockedUntil":1767225600,"tokenAccountExists":false,"coordinatorReachable":true,)"
    R"("vaultClaimableKlv":3,"presencePoints":40,"totalWins":2,"totalSubmissions":9,"unclaimedKlv":3,)"
    R"("totalClaimedKlv":10,"canaryStrikes":0,"anomalyWarnings":1,"attestationFailures":0)";

// The text in before must end with a comma and the text in after must begin with one, or the
// result is not JSON. Putting a key in front keeps its error column independent of the required
// text: {"rewardsByType":null is 21 characters long, so the error is expected at column 22.
std::string object(const std::string& before, const std::string& after = "") {
  return "{" + before + required_only + after + "}";
}

// Takes ordered_json because a plain nlohmann json object sorts its keys, which would hide a wrong
// order.
std::vector<std::string> keys_of(const ordered_json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// The reader, case by case: what it answers for a payload (the record's changed values) or the
// beginning of its problem text.
TEST(ChainInfoReader, Cases) {
  // A null in expected marks an error row, while an empty object marks a success that changes
  // nothing in the required-only record. The problem is compared as a prefix, so a row may leave
  // out the column or give part of it. Where it is given, it is one past the last character read
  // for a missing key: {} has two characters and reports column 3.
  const struct Case {
    const char* name;
    std::string payload;
    json expected;        // the fields that differ from the required-only record; null for an error
    std::string problem;  // the beginning of the problem text
  } cases[] = {
      {"required keys only", object(""), json::object(), ""},
      {"every key",
       object(R"("wallet":"W1","rewardsByType":{"presence":2,"wins":1},"tier":1,"nodeName":"n",)"),
       {{"wallet", "W1"},
        {"rewardsByType", {{"presence", 2.0}, {"wins", 1.0}}},
        {"tier", 1},
        {"nodeName", "n"}},
       ""},
      {"an extra key is skipped", object(R"("isBetaTester":true,"more":{"a":[1,{"b":null}]},)"),
       json::object(), ""},
      {"an extra key must be well-formed", object(R"("isBetaTester":tru,)"), nullptr,
       "expected value at line 1"},
      {"missing staked", R"({"sol":1,"klv":2})", nullptr, "missing field `staked` at line 1 column 18"},
      {"first missing key in field order", "{}", nullptr, "missing field `sol` at line 1 column 3"},
      {"repeated key", object(R"("sol":1,)"), nullptr, "duplicate field `sol` at line 1 column "},
      {"repeated optional key", object(R"("tier":null,"tier":2,)"), nullptr, "duplicate field `tier`"},
      {"a repeated key after the others", object("", R"(,"totalWins":7)"), nullptr,
       "duplicate field `totalWins`"},
      {"integer read as a number",
       object("").replace(object("").find("\"sol\":1.5"), 9, "\"sol\":2"),
       {{"sol", 2.0}},
       ""},
      {"stakeLockedUntil as a fraction", object("").replace(object("").find("1767225600"), 10, "1.5"),
       nullptr, "invalid type: floating point `1.5`, expected i64"},
      {"stakeLockedUntil negative",
       object("").replace(object("").find("1767225600"), 10, "-5"),
       {{"stakeLockedUntil", -5}},
       ""},
      {"stakeLockedUntil beyond 64 bits",
       object("").replace(object("").find("1767225600"), 10, "9223372036854775808"), nullptr,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"stakeLockedUntil smallest",
       object("").replace(object("").find("1767225600"), 10, "-9223372036854775808"),
       {{"stakeLockedUntil", std::numeric_limits<std::int64_t>::min()}},
       ""},
      {"tier null and nodeName absent", object(R"("tier":null,)"), json::object(), ""},
      {"tier beyond 32 bits", object(R"("tier":2147483648,)"), nullptr,
       "invalid value: integer `2147483648`, expected i32"},
      {"tier smallest", object(R"("tier":-2147483648,)"), {{"tier", -2147483648LL}}, ""},
      {"tier as a fraction", object(R"("tier":1.0,)"), nullptr,
       "invalid type: floating point `1`, expected i32"},
      {"rewardsByType null", object(R"("rewardsByType":null,)"), nullptr,
       "invalid type: null, expected a map at line 1 column 22"},
      {"rewardsByType keeps the last of a repeated key",
       object(R"("rewardsByType":{"a":1,"b":3,"a":2},)"),
       {{"rewardsByType", {{"a", 2.0}, {"b", 3.0}}}},
       ""},
      {"rewardsByType with text", object(R"("rewardsByType":{"a":"1"},)"), nullptr,
       "invalid type: string \"1\", expected f64"},
      {"a number as null", object("").replace(object("").find("\"sol\":1.5"), 9, "\"sol\":null"), nullptr,
       "invalid type: null, expected f64"},
      {"a number as text", object("").replace(object("").find("\"klv\":1200"), 10, "\"klv\":\"1200\""),
       nullptr, "invalid type: string \"1200\", expected f64"},
      {"a boolean as a number",
       object("").replace(object("").find("\"stakeAccountExists\":true"), 25, "\"stakeAccountExists\":1"),
       nullptr, "invalid type: integer `1`, expected a boolean"},
      {"wallet as a number", object(R"("wallet":5,)"), nullptr,
       "invalid type: integer `5`, expected a string"},
      {"keys are exact", object(R"("Sol":"x","SOL":null,"sol ":[],)"), json::object(), ""},
      {"not an object", "[1,2]", nullptr,
       "invalid type: sequence, expected struct ChainInfo at line 1 column 6"},
      {"a text", R"("x")", nullptr, "invalid type: string \"x\", expected struct ChainInfo"},
      {"nothing", "", nullptr, "EOF while parsing a value at line 1 column 1"},
      {"something after the value", object("") + " x", nullptr, "trailing characters"},
      {"a type error before a repetition", object(R"("sol":null,)"), nullptr,
       "invalid type: null, expected f64"},
  };
  // The required-only record as the page receives it.
  json base = json::parse(object(""));
  // The payload lacks these four keys but the record does not: three become null, and
  // rewardsByType becomes an empty object, so a reader of the record can go through it without a
  // null check.
  base["wallet"] = nullptr;
  base["rewardsByType"] = json::object();
  base["tier"] = nullptr;
  base["nodeName"] = nullptr;
  // The loop variable refers into base, so the assignment changes the record in place. Numbers
  // such as 1200 become doubles, since the reader takes them as f64; stakeLockedUntil is an i64
  // and stays an integer, because a double cannot hold every 64-bit value exactly.
  for (auto& [key, value] : base.items()) {
    if (value.is_number() && key != "stakeLockedUntil") value = value.get<double>();
  }
  for (const auto& c : cases) {
    const auto info = parse_chain_info(c.payload);
    if (c.expected.is_null()) {
      ASSERT_FALSE(info) << c.name;
      // The actual text is added to the failure message, since a failed prefix check alone would
      // not show what the reader answered.
      EXPECT_TRUE(info.error().text().starts_with(c.problem)) << c.name << ": " << info.error().text();
      continue;
    }
    ASSERT_TRUE(info) << c.name << ": " << info.error().text();
    // A fresh copy for each row keeps one row's changes out of the next. A changed value replaces
    // the whole entry, so a row with rewardsByType must list the complete map.
    json expected = base;
    for (const auto& [key, value] : c.expected.items()) expected[key] = value;
    const ordered_json record = to_json(*info);
    // Order needs its own check, because the comparison after it uses plain json objects, which
    // compare equal whatever order the keys were written in.
    EXPECT_EQ(keys_of(record), keys_in_order) << c.name;
    // Going through dump and parse checks the text that would be sent, and turns the ordered
    // record into the same type as the expected one.
    EXPECT_EQ(json::parse(record.dump()), expected) << c.name;
  }
}

// JSON has no NaN or infinity. The test looks at the record before any dump, where such a double
// would still count as a number, so the null has to come from to_json and not from the serializer.
TEST(ChainInfoReader, NumbersThatAreNotFiniteAreWrittenAsNull) {
  ChainInfo info;
  info.sol = std::numeric_limits<double>::quiet_NaN();
  info.klv = std::numeric_limits<double>::infinity();
  info.staked = -std::numeric_limits<double>::infinity();
  // The rule applies to each map entry by itself: the entry nan turns into null while ok beside it
  // keeps 1.5.
  info.rewards_by_type = {{"nan", std::nan("")}, {"ok", 1.5}};
  const ordered_json record = to_json(info);
  // The record is const, and operator[] on a const nlohmann object requires the key to exist, so
  // these lines also rely on to_json writing every key they name.
  EXPECT_TRUE(record["sol"].is_null());
  EXPECT_TRUE(record["klv"].is_null());
  EXPECT_TRUE(record["staked"].is_null());
  EXPECT_TRUE(record["rewardsByType"]["nan"].is_null());
  EXPECT_EQ(record["rewardsByType"]["ok"], 1.5);
  // This field was not assigned above, so it shows that a ChainInfo starts with zero rather than
  // an undefined number.
  EXPECT_EQ(record["rewardsPending"], 0.0);
}

// From what the run printed to the answer.
TEST(ChainInfoOutput, MarkerLines) {
  const std::string good = object("");
  // A line that is passed over when the last line of standard error is quoted in a message. If it
  // comes last, the line before it is quoted, and if it is alone the text is <empty>.
  const std::string noise = "bigint: Failed to load bindings, pure JS will be used";
  // The marker may stand anywhere in its line, but it has to be on standard output, and the first
  // such line decides even if a later one is better. Blanks around the object are dropped before
  // parsing. In the row with a tail the object fills columns 1 to good.size() and a blank follows,
  // so the stray text starts at good.size() + 2.
  const struct Case {
    const char* name;
    std::string out, err;
    std::string error;  // empty: the record
  } cases[] = {
      {"one marker line", "__CHAIN_INFO__ " + good + "\n", "", ""},
      {"text before the marker", "log\nnoise before __CHAIN_INFO__\t" + good + "  \n", "", ""},
      {"carriage return and line feed", "__CHAIN_INFO__ " + good + "\r\n", "", ""},
      {"no blank after the marker", "__CHAIN_INFO__" + good, "", ""},
      {"text after the object", "__CHAIN_INFO__ " + good + " tail\n", "",
       "failed to parse chain-info payload: trailing characters at line 1 column " +
           std::to_string(good.size() + 2)},
      {"the first marker line counts", "__CHAIN_INFO__ {}\n__CHAIN_INFO__ " + good + "\n", "",
       "failed to parse chain-info payload: missing field `sol` at line 1 column 3"},
      {"a marker only on standard error", "nothing\n", "__CHAIN_INFO__ " + good + "\nlast line\n",
       "chain-info produced no __CHAIN_INFO__ line (stderr: last line)"},
      {"no marker, empty standard error", "", "",
       "chain-info produced no __CHAIN_INFO__ line (stderr: <empty>)"},
      {"no marker, only noise", "x", noise + "\n",
       "chain-info produced no __CHAIN_INFO__ line (stderr: <empty>)"},
      {"no marker, noise last", "", "real problem\r\n" + noise + "\n",
       "chain-info produced no __CHAIN_INFO__ line (stderr: real problem)"},
      {"invalid UTF-8 in the payload",
       "__CHAIN_INFO__ " +
           object(R"("nodeName":"a)"
                  "\xff"
                  R"(",)") +
           "\n",
       "", ""},
  };
  for (const auto& c : cases) {
    const auto answer = chain_info_from_output(c.out, c.err);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer) << c.name;
      // Unlike the reader's cases, this compares the whole message, including the prefix put
      // before the reader's text and the quoted line of standard error.
      EXPECT_EQ(answer.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ(keys_of(*answer), keys_in_order) << c.name;
    // One value is enough to show that the payload was read; the reader's cases compare the full
    // record.
    EXPECT_EQ((*answer)["sol"], 1.5) << c.name;
  }
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which is EF BF BD, instead of
  // failing the run. It sits in an ordinary literal between two raw ones because raw strings do
  // not process escapes. The answer is dereferenced unchecked, as the last row of the table has
  // already asserted that the same payload is read.
  EXPECT_EQ((*chain_info_from_output("__CHAIN_INFO__ " + object(R"("nodeName":"a)"
                                                                "\xff"
                                                                R"(",)"),
                                     ""))["nodeName"],
            "a\xEF\xBF\xBD");
}

TEST(ChainInfoRun, WithTheNodeProgram) {
  OneShotMachine machine;
  const auto answer = run_chain_info(chain_info_limit, machine.where());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(keys_of(*answer), keys_in_order);
  // ordered_json objects compare their entries in sequence, so this also fixes presence before
  // wins.
  EXPECT_EQ((*answer)["rewardsByType"], (ordered_json{{"presence", 2.0}, {"wins", 1.0}}));
  EXPECT_EQ((*answer)["stakeLockedUntil"], 1767225600);
  // What the started program recorded about itself: its arguments, descriptors, process group,
  // environment and id. The checks below use it to see how the child was launched.
  const json run = machine.only_run();
  const std::vector<std::string> argv = run["argv"];
  // By Node's convention the first two arguments are the runtime and the script, whose paths
  // depend on the machine. Everything after them must be exactly the one command word.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 2, argv.end()), std::vector<std::string>{"chain-info"});
  // With /dev/null as standard input the child reads end of file at once and cannot wait for a
  // terminal.
  EXPECT_EQ(run["fds"]["0"], "/dev/null");
  // The child stays in the caller's process group, so a signal sent to that group reaches it too.
  EXPECT_EQ(run["pgid"], ::getpgrp());
  EXPECT_FALSE(run["env"].contains("NODE_ENV"));
  EXPECT_FALSE(run["env"].contains("KELVORANE_PASSPHRASE_FROM_STDIN"));
  // A child that had ended without being waited for would remain as a zombie, so the run must have
  // collected it before returning.
  EXPECT_TRUE(test::reaped(run["pid"].get<pid_t>()));
}

// The exit code does not decide the outcome: a good marker line followed by exit code 1 is a
// success. Running over the limit does decide it, even though the hanging child had already
// printed a good line.
TEST(ChainInfoRun, Outcomes) {
  const std::string good = object("");
  const struct Case {
    const char* name;
    // What the program does for the chain-info command: the lines it prints to either stream, then
    // an exit code, or staying alive.
    json entry;
    std::string error;  // empty: the record
  } cases[] = {
      {"exit code 1 after a good line",
       {{"actions", json::array({{{"out", "__CHAIN_INFO__ " + good}}})}, {"exit", 1}},
       ""},
      {"a bad payload",
       {{"actions", json::array({{{"out", "__CHAIN_INFO__ {\"sol\":1}"}}})}},
       "failed to parse chain-info payload: missing field `klv` at line 1 column 10"},
      {"no marker line",
       {{"actions", json::array({{{"err", "boom"}}})}, {"exit", 2}},
       "chain-info produced no __CHAIN_INFO__ line (stderr: boom)"},
      {"a child that hangs after printing",
       {{"actions", json::array({{{"out", "__CHAIN_INFO__ " + good}}})}, {"stay", true}},
       "chain-info timed out after 3s"},
  };
  for (const auto& c : cases) {
    // A new machine for each row, because only_run below expects to find a single run.
    OneShotMachine machine;
    machine.scenario({{"chain-info", c.entry}});
    // The limit appears in the expected message as 3s, so the two must change together. The
    // hanging row takes the full three seconds.
    const auto answer = run_chain_info(std::chrono::seconds(3), machine.where());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ((*answer)["sol"], 1.5);
    } else {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    // Checked for every row, the timed-out one included: giving up on a child must still end and
    // collect it.
    EXPECT_TRUE(test::reaped(machine.only_run()["pid"].get<pid_t>())) << c.name;
  }
}

// Two separate failures: no program is found at all, or a runtime is found that the system refuses
// to execute. The first has a fixed code at the start of its text, the second carries the system's
// error.
TEST(ChainInfoRun, NodeProgramMissingOrNotStartable) {
  OneShotMachine machine;
  const auto missing = run_chain_info(chain_info_limit, machine.nowhere());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("ERR_CLI_MISSING")) << missing.error();

  auto where = machine.where();
  // The file gets mode 0644, without an execute bit. Executing it then fails with EACCES, error
  // 13, even for root, so the result does not depend on who runs the tests.
  test::write_file(machine / "other/node", "not a program");
  ::chmod((machine / "other/node").c_str(), 0644);
  where.node_binaries = {machine / "other/node"};
  const auto answer = run_chain_info(chain_info_limit, where);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "spawn failed: Permission denied (os error 13)");
}

}  // namespace
}  // namespace kel
