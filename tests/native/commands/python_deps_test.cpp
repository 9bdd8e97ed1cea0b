/*
 * Checks how install_python_deps runs a child process, sorts its output into events and reports
 * how it ended, and how a single progress record is parsed. The tests share a fixture that puts a
 * fake node program in a temporary machine. A typical test scripts the fake with a scenario, makes
 * the call, then compares the answer with the recorded events, the captured standard error and the
 * run records the fake leaves. Forwarded lines may still be arriving when the call returns, so
 * tests that look at them wait before comparing.
 */
#include "commands/python_deps.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/node_command.h"
#include "native/commands/node_fixture.h"
#include "native/commands/one_shot_machine.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::EventLog;
using test::eventually;

// Lets a scenario, which is JSON text, carry bytes that are not valid UTF-8. Whole groups of three
// bytes become four digits; one or two leftover bytes are padded with '='. For example the two
// bytes FE 0A give v = 0xFE0A00, the digit indexes 63, 32 and 40, and so "/go=".
std::string base64(std::string_view bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as FF would otherwise widen to a negative
    // number and push the table indexes out of range.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
  }
  // After the loop i stands at the first unread byte, so at most two bytes remain. Neither branch
  // runs when the length is a multiple of three, the empty input included.
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

// A temporary machine with the fake node program as its package, a Host that records every
// event, and our standard error captured.
struct PythonMachine {
  // Declared first because the capture file below is placed inside it; members are built in this
  // order and destroyed in reverse.
  test::OneShotMachine machine;
  std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
  Host host;
  test::StderrCapture diagnostics{machine / "stderr.txt"};

  PythonMachine() {
    // The lambda holds its own shared pointer to the log, so a copy of the Host can still record
    // an event without depending on the fixture's member.
    host.emit = [events = events](std::string_view name, ordered_json payload) {
      events->add(name, std::move(payload));
    };
  }

  // The fake's "install-deps" does these actions, then says END on both streams.
  void actions(ordered_json list, int exit_code = 0) {
    // END comes last on each stream, so its arrival shows that the lines before it on that stream
    // have been read. Both streams need one, as neither says anything about the other.
    list.push_back({{"out", "END"}});
    list.push_back({{"err", "END"}});
    machine.scenario(ordered_json{{"install-deps", {{"actions", std::move(list)}, {"exit", exit_code}}}});
  }

  // Waits until both readers have forwarded their END line.
  void wait_for_readers() const {
    // The END lines arrive as ordinary node-log events, one from each stream, hence the count of
    // two. A timeout is reported as a failure but does not stop the test. Use this only with
    // scenarios made by actions(), since others print no END.
    EXPECT_TRUE(eventually([&] {
      int ends = 0;
      for (const auto& e : events->named("node-log")) ends += e.payload["message"] == "END";
      return ends == 2;
    }));
  }

  // Returns payloads in the order they were recorded and leaves out the END lines, so expected
  // lists need not mention them.
  std::vector<ordered_json> logs(std::string_view level) const {
    std::vector<ordered_json> out;
    for (const auto& e : events->named("node-log"))
      if (e.payload["level"] == level && e.payload["message"] != "END") out.push_back(e.payload);
    return out;
  }
  // Holds the forwarded records and the call's own final "complete" record alike; tests that care
  // about one kind must separate them.
  std::vector<ordered_json> progress() const {
    std::vector<ordered_json> out;
    for (const auto& e : events->named("python-install-progress")) out.push_back(e.payload);
    return out;
  }
  // Other text may land on standard error too, so only lines with the function's own prefix are
  // kept.
  std::vector<std::string> diagnostic_lines() const {
    std::vector<std::string> out;
    std::istringstream in(diagnostics.text());
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("[install_python_deps]")) out.push_back(line);
    return out;
  }
};

// Builds the payload with its keys in the order phase, status, message. ordered_json keeps
// insertion order, so comparing dump() results also checks the key order.
ordered_json record(const char* phase, const char* status, const char* message) {
  return ordered_json{{"phase", phase}, {"status", status}, {"message", message}};
}

TEST(InstallPythonDeps, ForwardsTheBuiltInRunAndEndsWithItsOwnEvent) {
  PythonMachine m;
  const auto answer = install_python_deps(m.host, m.machine.where());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "install-deps completed successfully");

  // Three forwarded records plus the final one make four. Waiting for the exact counts is needed
  // because the readers may lag behind the answer.
  ASSERT_TRUE(eventually([&] { return m.progress().size() == 4 && m.logs("info").size() == 1; }));
  std::vector<ordered_json> forwarded;
  int finals = 0;
  // The final record is picked out by its content, not its position, so the test does not depend
  // on whether it was recorded before or after the last forwarded line.
  for (const auto& p : m.progress()) {
    if (p == record("complete", "done", "Python deps install finished"))
      ++finals;
    else
      forwarded.push_back(p);
  }
  EXPECT_EQ(finals, 1);
  ASSERT_EQ(forwarded.size(), 3u);
  EXPECT_EQ(forwarded[0].dump(), record("venv", "running", "Creating the Python environment").dump());
  EXPECT_EQ(forwarded[2].dump(), record("packages", "done", "Packages installed").dump());

  const ordered_json line = m.logs("info").front();
  EXPECT_EQ(line["message"], "collecting 3 packages");
  std::vector<std::string> keys;
  // Collects the keys in stored order, so the comparison fails on a missing, added or moved key.
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message"}));
  EXPECT_TRUE(
      std::regex_match(line["timestamp"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)")));

  const auto run = m.machine.only_run();
  EXPECT_EQ(run["subcommand"], "install-deps");
  EXPECT_EQ(run["env"]["CI"], "1");
  EXPECT_EQ(run["pgid"], ::getpgrp());  // stays in our process group
}

// What becomes of each kind of line; all of them go through one run, in this order.
struct LineCase {
  const char* name;
  std::string out;  // a line of standard output
  enum { progress, log, diagnostic } outcome;
  std::string expected;  // the forwarded record, the log message, or a text the diagnostic contains
};

// The blank at the end belongs to the marker: the MarkerWithoutBlank case expects a plain log
// line, not a parse failure.
const std::string marker = "[INSTALL_PROGRESS] ";
// Must stay below marker, because globals in one source file are initialised in order of
// definition and these entries read it. The order of the rows matters as well: results are
// compared as sequences, and MarkerOnly has to remain the first diagnostic case.
const std::vector<LineCase> line_cases{
    {"Valid", marker + R"({"phase":"venv","status":"running","message":"Creating"})", LineCase::progress,
     record("venv", "running", "Creating").dump()},
    {"FourthKeyAndBlanks", marker + R"(  {"message":"m","extra":[1],"status":"s","phase":"p"}  )",
     LineCase::progress, record("p", "s", "m").dump()},
    {"MarkerOnly", marker, LineCase::diagnostic, " ()"},
    {"MissingStatus", marker + R"({"phase":"a","message":"c"})", LineCase::diagnostic,
     "missing field `status`"},
    {"RepeatedStatus", marker + R"({"phase":"a","status":"b","status":"b","message":"c"})",
     LineCase::diagnostic, "duplicate field `status`"},
    {"NotAText", marker + R"({"phase":1,"status":"b","message":"c"})", LineCase::diagnostic,
     "invalid type: integer `1`, expected a string"},
    {"SomethingAfterTheRecord", marker + R"({"phase":"a","status":"b","message":"c"} x)",
     LineCase::diagnostic, R"(({"phase":"a","status":"b","message":"c"} x))"},
    {"MarkerWithoutBlank", R"([INSTALL_PROGRESS]{"phase":"a","status":"b","message":"c"})", LineCase::log,
     R"([INSTALL_PROGRESS]{"phase":"a","status":"b","message":"c"})"},
    {"MarkerInLowerCase", R"([install_progress] {"phase":"a","status":"b","message":"c"})", LineCase::log,
     R"([install_progress] {"phase":"a","status":"b","message":"c"})"},
    {"ColourCodesStay", "\x1b[32mINFO\x1b[0m 12:00:00 ready", LineCase::log,
     "\x1b[32mINFO\x1b[0m 12:00:00 ready"},
};

// Sends all cases through a single run, so it also shows that a line that fails to parse does not
// stop the ones after it.
TEST(InstallPythonDeps, SortsEachLine) {
  PythonMachine m;
  ordered_json actions = ordered_json::array();
  for (const auto& c : line_cases) actions.push_back({{"out", c.out}});
  // Bytes that are not UTF-8 are replaced and reading goes on.
  actions.push_back({{"outRaw", base64("bad \xff byte\n")}});
  // An empty line is still forwarded, as a warning with an empty message.
  actions.push_back({{"err", ""}});
  // The level follows the stream, not the text: standard error gives "warn" and standard output
  // gives "info".
  actions.push_back({{"err", "12:00:00 WARN disk almost full"}});
  actions.push_back({{"errRaw", base64("\xfe\n")}});
  m.actions(std::move(actions));

  const auto answer = install_python_deps(m.host, m.machine.where());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  m.wait_for_readers();

  std::vector<std::string> progress, logs, diagnostics;
  // Splits the table by outcome while keeping its order, which gives one expected list for each
  // destination.
  for (const auto& c : line_cases) {
    (c.outcome == LineCase::progress ? progress
     : c.outcome == LineCase::log    ? logs
                                     : diagnostics)
        .push_back(c.expected);
  }
  // The single byte FF turns into U+FFFD, three bytes in UTF-8, and the text around it is kept.
  // This line was sent after the table's rows, so it comes last.
  logs.push_back("bad \xEF\xBF\xBD byte");

  std::vector<std::string> got_progress;
  // Drops the call's own final record; no row in the table uses the phase "complete".
  for (const auto& p : m.progress())
    if (p["phase"] != "complete") got_progress.push_back(p.dump());
  EXPECT_EQ(got_progress, progress);

  std::vector<std::string> got_logs;
  for (const auto& l : m.logs("info")) got_logs.push_back(l["message"]);
  EXPECT_EQ(got_logs, logs);

  const auto lines = m.diagnostic_lines();
  // A fatal check, because the loop below indexes both lists with the same i.
  ASSERT_EQ(lines.size(), diagnostics.size()) << m.diagnostics.text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("[install_python_deps] failed to parse progress line: ")) << lines[i];
    EXPECT_NE(lines[i].find(diagnostics[i]), std::string::npos) << lines[i];
  }
  EXPECT_TRUE(lines[0].ends_with(" ()")) << lines[0];  // the marker alone: nothing after it

  std::vector<std::string> warnings;
  for (const auto& l : m.logs("warn")) warnings.push_back(l["message"]);
  EXPECT_EQ(warnings, (std::vector<std::string>{"", "12:00:00 WARN disk almost full", "\xEF\xBF\xBD"}));
}

// The same text must appear in the returned error and in the final event, so a listener and the
// caller learn the same thing. The fake prints no progress line here, which leaves the final
// record as the only one.
TEST(InstallPythonDeps, AFailedExitIsTheAnswerAndTheFinalEvent) {
  PythonMachine m;
  m.actions(ordered_json::array({{{"out", "working"}}}), 3);
  const auto answer = install_python_deps(m.host, m.machine.where());
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "install-deps exited with code 3");
  m.wait_for_readers();
  const auto progress = m.progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].dump(), record("complete", "error", "install-deps exited with code 3").dump());
}

// A child ended by a signal has no exit code of its own, and the answer gives -1 in its place.
TEST(InstallPythonDeps, AChildKilledBySignalEndsWithCodeMinusOne) {
  PythonMachine m;
  m.machine.scenario(
      ordered_json{{"install-deps",
                    {{"actions", ordered_json::array({{{"waitFile", (m.machine / "never").native()}}})}}}});
  // The call blocks until the child ends, so it runs on another thread while this one finds the
  // process and kills it. The awaited file is never created, so the child cannot finish first.
  auto call = std::async(std::launch::async, [&] { return install_python_deps(m.host, m.machine.where()); });
  // A record appears only once the fake is running, and it is the source of the pid to kill.
  ASSERT_TRUE(eventually([&] { return !m.machine.records().empty(); }));
  const pid_t pid = m.machine.records().front()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto answer = call.get();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "install-deps exited with code -1");
  // Read without waiting: the final event has to be recorded by the time the call returns.
  const auto progress = m.progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].dump(), record("complete", "error", "install-deps exited with code -1").dump());
}

// When the command cannot be built, the caller gets the builder's text as it is, no child starts
// and not even a final event is sent.
TEST(InstallPythonDeps, TheBuildersErrorsComeBackUnchangedWithoutEvents) {
  PythonMachine m;
  SearchLocations no_package = m.machine.nowhere();
  SearchLocations no_node = m.machine.where();
  no_node.node_binaries.clear();
  no_node.path_folders.clear();
  for (const auto& where : {no_package, no_node}) {
    // The expected text is taken from the builder itself, so rewording its messages does not break
    // this test.
    const auto expected = build_node_command({"install-deps"}, where);
    ASSERT_FALSE(expected.has_value());
    const auto answer = install_python_deps(m.host, where);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), expected.error());
  }
  EXPECT_TRUE(m.machine.records().empty());
  EXPECT_TRUE(m.progress().empty());
  EXPECT_TRUE(m.events->named("node-log").empty());
}

// Here the command can be built but the system refuses to run the file. The error then gains a
// prefix, and unlike a failed exit it brings no final event.
TEST(InstallPythonDeps, ANodeThatCannotBeStarted) {
  PythonMachine m;
  test::write_file(m.machine / "broken/node", "not a program");  // exists, but may not be run
  SearchLocations where = m.machine.where();
  where.node_binaries = {m.machine / "broken/node"};
  const auto answer = install_python_deps(m.host, where);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "Failed to spawn install-deps process: Permission denied (os error 13)");
  EXPECT_TRUE(m.progress().empty());
}

// Calls take turns. The first child is held at a file that does not exist yet, the second call is
// made meanwhile, and then the file is created to let both finish.
TEST(InstallPythonDeps, TwoCallsRunOneAfterTheOther) {
  PythonMachine m;
  const fs::path go = m.machine / "go";
  m.machine.scenario(
      ordered_json{{"install-deps",
                    {{"actions", ordered_json::array({{{"waitFile", go.native()}}, {{"out", "done"}}})}}}});
  auto first = std::async(std::launch::async, [&] { return install_python_deps(m.host, m.machine.where()); });
  // Waiting for the first record settles which call is ahead before the second one begins.
  ASSERT_TRUE(eventually([&] { return m.machine.records().size() == 1; }));
  auto second =
      std::async(std::launch::async, [&] { return install_python_deps(m.host, m.machine.where()); });
  // While the first run waits, the second never starts its own child.
  for (int i = 0; i < 30; ++i) {
    // Thirty looks, 10 ms apart, give the second call about 300 ms in which a wrongly started
    // child would show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(m.machine.records().size(), 1u);
  }
  // The file stays in place, so the second child finds it at once and does not wait.
  test::write_file(go, "");
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(m.machine.records().size(), 2u);
  int finals = 0;
  for (const auto& p : m.progress())
    finals += p == record("complete", "done", "Python deps install finished");
  EXPECT_EQ(finals, 2);
}

// Blanks around the object are accepted. An array with the same three values in order is refused,
// although its contents would be enough to fill the record.
TEST(PythonInstallProgress, ReadsTheRecord) {
  const auto ok = parse_python_install_progress(R"( {"phase":"p","status":"s","message":"m"} )");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(to_json(*ok).dump(), R"({"phase":"p","status":"s","message":"m"})");
  const auto list = parse_python_install_progress(R"(["p","s","m"])");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().starts_with("invalid type: sequence, expected struct PythonInstallProgress"))
      << list.error();
}

}  // namespace
}  // namespace kel
