// The node's output: cleaning and splitting of log lines, the announcement parser, the line
// reader on real pipes, the two readers, the log buffer, and the restart after a self-update
// with the fake node program.
#include "commands/node_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "commands/node_command.h"
#include "commands/node_process.h"
#include "native/commands/node_fixture.h"
#include "platform/process.h"

namespace kel {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::eventually;
using test::NodeMachine;

// Fragment for building larger patterns, used with regex_match, so the whole text must fit. It
// checks digits and exactly three decimals, not ranges. It has no capture group, so the m[1] and
// m[2] numbering in patterns built around it stays right.
const std::string ts = R"(\d\d:\d\d:\d\d\.\d{3})";

// A sequence runs from ESC and "[" to its final character and goes as a whole. An ESC that starts
// no such sequence is dropped alone: in "\x1b\x1b[31mX" the first ESC goes by itself, the second
// opens a sequence that ends at "m", and "X" is left.
TEST(StripAnsi, Cases) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"\x1b[32mINFO\x1b[0m ok", "INFO ok"},
      {"\x1b[1;31;4mred\x1b[m", "red"},
      {"a\x1b[2K\x1b[1Gb", "ab"},
      {"cut\x1b[12;3", "cut"},  // no final character: the rest goes
      {"end\x1b", "end"},
      {"end\x1b[", "end"},
      {"a\x1b]0;title\x07z", "a]0;title\x07z"},  // other escapes lose only their ESC
      {"\x1b\x1b[31mX", "X"},
      {"\x1bXY", "XY"},
      {"\xc3\xa9\x1b[33m\xe2\x80\x94\x1b[0m\xc3\xbc", "\xc3\xa9\xe2\x80\x94\xc3\xbc"},
  };
  // The JSON dump prints ESC and other control bytes in readable form when a case fails. With its
  // default settings dump() throws on text that is not valid UTF-8, so inputs in this table must
  // stay valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << json(c.in).dump();
}

// A prefix is a two-digit time with an optional fraction, white space, and one of six upper-case
// level words that must end there. "WARN: disk" ends the word at the colon, which stays in the
// message, while "INFOS" has no word end after INFO and fails. White space includes U+00A0 and
// U+3000. Colour codes go before the match, and trailing blanks of the message are kept.
TEST(SanitiseLogLine, PrefixesAndLevels) {
  const struct {
    std::string line, level, message;
  } cases[] = {
      {"12:00:00.123 INFO hello", "info", "hello"},
      {"12:00:00 WARN: disk", "warn", ": disk"},
      {"12:00:00 INFO", "info", ""},
      {"12:00:00 ERROR x", "error", "x"},
      {"12:00:00 DEBUG x", "debug", "x"},
      {"12:00:00 TRACE x", "trace", "x"},
      {"12:00:00 FATAL x", "fatal", "x"},
      {"12:00:00\t \tINFO \t x", "info", "x"},
      {"12:00:00. INFO x", "info", "x"},
      {"12:00:00.123456789 INFO x", "info", "x"},
      {"  \t12:00:00 ERROR  boom  ", "error", "boom  "},
      {"12:00:00 INFO\xc2\xa0\xe3\x80\x80hello", "info", "hello"},
      {"12:00:00 ERROR\xe2\x80\x94x", "error", "\xe2\x80\x94x"},
      {"12:00:01 \x1b[32mINFO\x1b[0m connected", "info", "connected"},
      {"\x1b[2m12:00:01\x1b[0m WARN w", "warn", "w"},
      // Not the prefix: the default level and the whole (stripped, left-trimmed) line.
      {"12:00:00 info hello", "stdout", "12:00:00 info hello"},
      {"12:00:00.123Z INFO hello", "stdout", "12:00:00.123Z INFO hello"},
      {"12:00:00 [INFO] hello", "stdout", "12:00:00 [INFO] hello"},
      {"12:00:00 INFOS x", "stdout", "12:00:00 INFOS x"},
      {"12:00:00 NOTICE x", "stdout", "12:00:00 NOTICE x"},
      {"12:00:00 Info x", "stdout", "12:00:00 Info x"},
      {"12:00:00.123", "stdout", "12:00:00.123"},
      {"12:00:00   ", "stdout", "12:00:00   "},
      {"12:00:00INFO x", "stdout", "12:00:00INFO x"},
      {"1:00:00 INFO x", "stdout", "1:00:00 INFO x"},
      {"12-00-00 INFO x", "stdout", "12-00-00 INFO x"},
      {"plain line", "stdout", "plain line"},
      {"\xe3\x80\x80 spaced \t", "stdout", "spaced \t"},
      {"", "stdout", ""},
  };
  for (const auto& c : cases) {
    // "stdout" serves as the default level, so the rows that expect it are those where no prefix
    // was recognised.
    const auto out = sanitise_log_line(c.line, "stdout");
    EXPECT_EQ(out.level, c.level) << json(c.line).dump();
    EXPECT_EQ(out.message, c.message) << json(c.line).dump();
  }
  // The default level is passed through exactly.
  EXPECT_EQ(sanitise_log_line("x", "Odd Level").level, "Odd Level");
}

// The limit is 2048 bytes of message, and the 12-byte mark comes on top, so a cut message can be
// 2060 bytes long. Trimming and prefix removal come before measuring: 2048 blanks and an "x" give
// just "x", and the 2100 "z" are counted without their time and level.
TEST(SanitiseLogLine, LongMessagesAreCutAtACharacterBoundary) {
  const std::string e_acute = "\xc3\xa9";
  // With 2046 "a" the two-byte character fills bytes 2047 and 2048 and stays, and only the "b" is
  // cut. With 2047 "a" it would end at byte 2049, so the result is one byte shorter than the
  // limit.
  const struct {
    std::string line, message;
  } cases[] = {
      {std::string(3000, 'a'), std::string(2048, 'a') + " [truncated]"},
      {std::string(2048, 'a'), std::string(2048, 'a')},
      {std::string(2049, 'a'), std::string(2048, 'a') + " [truncated]"},
      // Byte 2048 falls inside the two-byte character: it goes whole.
      {std::string(2047, 'a') + e_acute, std::string(2047, 'a') + " [truncated]"},
      {std::string(2046, 'a') + e_acute + "b", std::string(2046, 'a') + e_acute + " [truncated]"},
      {std::string(2048, ' ') + "x", std::string("x")},
      {"12:00:00 INFO " + std::string(2100, 'z'), std::string(2048, 'z') + " [truncated]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sanitise_log_line(c.line, "stderr").message, c.message) << c.line.size();
}

// Only the time within the UTC day counts: 1,700,000,000 seconds leave 80,000 after whole days,
// which is 22:13:20. Nanoseconds are cut, not rounded, so 999,999,999 gives .999 and cannot carry
// into the next second. Negative seconds give all zeros, with their nanoseconds ignored too.
TEST(LogTimestamp, TimeOfDay) {
  const struct {
    std::int64_t seconds, nanos;
    const char* text;
  } cases[] = {
      {0, 0, "00:00:00.000"},
      {9 * 3600 + 5 * 60 + 3, 7'000'000, "09:05:03.007"},
      {86399, 999'999'999, "23:59:59.999"},
      {1'700'000'000, 123'456'789, "22:13:20.123"},
      {-5, 500'000'000, "00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_timestamp_at(c.seconds, c.nanos), c.text);
  // The clock's value cannot be known here, so only its form is checked.
  EXPECT_TRUE(std::regex_match(log_timestamp(), std::regex(ts)));
}

// Text before the marker is ignored, so colour codes there do no harm. From the marker on, the
// order is fixed: nonce, "v" with three numeric parts, pid, then nothing but white space. The
// parser does not strip escapes itself, which is why a colour reset after the pid makes the line
// fail.
TEST(SelfUpdateCue, Acceptance) {
  // 32 lower-case hex digits. The cases with 31 and 33 digits show that the whole nonce is
  // compared, not a shared beginning or end.
  const std::string n = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string line;
    bool accepted;
  } cases[] = {
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3 pid=42", true},
      {"\x1b[32m12:00:00 INFO\x1b[0m [SELF_UPDATE_RESTART] nonce=" + n + " v10.20.30 pid=4242", true},
      {"prefix[SELF_UPDATE_RESTART]\tnonce=" + n + "\tv0.0.0\tpid=0 \r", true},
      {"[SELF_UPDATE_RESTART]   nonce=" + n + "  v1.2.3   pid=7\xc2\xa0", true},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2 pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " V1.2.3 pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3.4 pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1..3 pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.x pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3 pid=", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3 pid=12a", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3 pid=42 extra", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3 pid=42 \x1b[0m", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3", false},
      {"[SELF_UPDATE_RESTART] v1.2.3 nonce=" + n + " pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n.substr(1) + " v1.2.3 pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=" + n + "0 v1.2.3 pid=42", false},
      {"[SELF_UPDATE_RESTART] nonce=FEDCBA9876543210FEDCBA9876543210 v1.2.3 pid=42", false},
      {"[SELF_UPDATE_RESTART] NONCE=" + n + " v1.2.3 pid=42", false},
      {"[self_update_restart] nonce=" + n + " v1.2.3 pid=42", false},
      {"nonce=" + n + " v1.2.3 pid=42", false},
      // Only the first marker counts.
      {"[SELF_UPDATE_RESTART] x [SELF_UPDATE_RESTART] nonce=" + n + " v1.2.3 pid=42", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_self_update_cue_with_nonce(c.line, n), c.accepted) << json(c.line).dump();
  EXPECT_FALSE(parse_self_update_cue_with_nonce("[SELF_UPDATE_RESTART] nonce= v1.2.3 pid=42", ""));
}

// Writes `chunks` into a real pipe from another thread, one write each, then closes it.
std::vector<std::string> read_all_lines(const std::vector<std::string>& chunks) {
  int fds[2];
  // Close-on-exec keeps both ends out of any program started later. An inherited write end would
  // hold the pipe open and the reader would not see its end.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  // The writer needs its own thread because a pipe holds a limited amount: the largest case writes
  // 200,001 bytes, and a write with nobody reading would block. The thread owns the write end, so
  // leaving the lambda closes it and gives the reader its end of stream. `chunks` is captured by
  // reference, which holds because of the join below.
  std::thread writer([fd = fds[1], &chunks] {
    UniqueFd write_end(fd);
    for (const auto& chunk : chunks) EXPECT_TRUE(write_all(write_end.get(), chunk));
  });
  LineReader reader(read_end.get());
  std::vector<std::string> lines;
  // next() returns nullopt both at the end of the stream and on a read failure. Only `error` tells
  // them apart, and zero means a plain end.
  int error = 0;
  while (auto line = reader.next(error)) lines.push_back(std::move(*line));
  // The join must come before the function returns: destroying a thread that is still joinable
  // terminates the process.
  writer.join();
  EXPECT_EQ(error, 0);
  return lines;
}

// One "\r" directly before "\n" belongs to the line end. Any other stays, so "x\r\r\n" gives
// "x\r", and a lone "\r" at the end of the stream is kept. A last line without "\n" is still
// delivered, but a final "\n" adds no further line. Where the writes are split must not matter,
// not even between "\r" and "\n". Bytes that are not UTF-8 pass through unchanged.
TEST(LineReader, SplitsAStream) {
  // Longer than the usual 64 KiB capacity of a Linux pipe, so one line has to be put together from
  // several reads. The cases with 8191 and 8192 bytes place the line end around a multiple of 8192
  // instead.
  const std::string huge(100'000, 'h');
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{"a\nb"}, {"a", "b"}},
      {{"a\r\nb\r\n"}, {"a", "b"}},
      {{"a\r"}, {"a\r"}},
      {{"x\r\r\n"}, {"x\r"}},
      {{"\n\n"}, {"", ""}},
      {{"\n"}, {""}},
      {{"one", " line", "\ntwo"}, {"one line", "two"}},
      {{"cr split\r", "\nnext\n"}, {"cr split", "next"}},
      {{huge + "\n" + huge}, {huge, huge}},
      {{std::string(8191, 'b') + "\r\n" + "c\n"}, {std::string(8191, 'b'), "c"}},
      {{std::string(8192, 'd') + "\n"}, {std::string(8192, 'd')}},
      {{"\xff\xfe\n"}, {"\xff\xfe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_all_lines(c.chunks), c.lines) << c.chunks.size();
}

TEST(LineReader, ReadError) {
  // A descriptor open for writing only cannot be read.
  test::TempDir dir;
  UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  LineReader reader(fd.get());
  int error = 0;
  // A failed read looks like the end of the stream in the return value, and the errno value comes
  // back through the argument.
  EXPECT_EQ(reader.next(error), std::nullopt);
  EXPECT_EQ(error, EBADF);
}

// A pipe whose whole content is written (and its write end closed) before the reader runs.
UniqueFd pipe_with(std::string_view bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Closed when the function returns, so a reader finds the end of the stream right after the
  // content. All of `bytes` must fit into the pipe at once, as nobody is reading yet and a larger
  // write would block for good.
  UniqueFd write_end(fds[1]);
  EXPECT_TRUE(write_all(write_end.get(), bytes));
  return UniqueFd(fds[0]);
}

// Both readers run to the end of their pipes on this thread, stderr first, so the order of the six
// entries is fixed and can be compared by index.
TEST(NodeReaders, EntryFormsAndEvents) {
  NodeMachine machine;
  const auto logs = machine.state->lock()->logs;
  run_stderr_reader(pipe_with("12:00:02 WARN peer table is empty\n\nplain\n"), logs, machine.host);
  // No line here is an announcement, so nonce and generation play no part. The last line has no
  // line end and must still be logged.
  StdoutReader reader{.pipe = pipe_with("12:00:00.123 INFO hello\r\n\n\x1b[31mred\x1b[0m"),
                      .nonce = std::string(32, 'a'),
                      .state = machine.state,
                      .generation = 0,
                      .logs = logs,
                      .launch = std::make_shared<const NodeLaunch>(machine.launch())};
  run_stdout_reader(std::move(reader));

  // Entries from stderr show their level in brackets, but those from stdout do not, not even the
  // recognised "info", which only the event carries. Blank lines count as entries. Each entry has
  // milliseconds, even for the line that begins with "12:00:02" and for lines without a time.
  const std::vector<std::string> expected = {
      R"(\[)" + ts + R"(\] \[warn\] peer table is empty)",
      R"(\[)" + ts + R"(\] \[stderr\] )",
      R"(\[)" + ts + R"(\] \[stderr\] plain)",
      R"(\[)" + ts + R"(\] hello)",
      R"(\[)" + ts + R"(\] )",
      R"(\[)" + ts + R"(\] red)",
  };
  const auto entries = get_node_logs(machine.state);
  // Fatal on a mismatch, because the loop below indexes `entries` by the length of `expected`.
  ASSERT_EQ(entries.size(), expected.size()) << entries.dump();
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(std::regex_match(entries[i].get<std::string>(), std::regex(expected[i]))) << entries[i];

  const auto events = machine.events->named("node-log");
  ASSERT_EQ(events.size(), 6u);
  const std::pair<const char*, const char*> level_message[] = {{"warn", "peer table is empty"},
                                                               {"stderr", ""},
                                                               {"stderr", "plain"},
                                                               {"info", "hello"},
                                                               {"stdout", ""},
                                                               {"stdout", "red"}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& payload = events[i].payload;
    const std::string timestamp = payload["timestamp"];
    // The timestamp is taken from the payload itself, as it cannot be predicted. Comparing the
    // dumped text also pins the key order timestamp, level, message, which a sorted JSON object
    // would not give.
    EXPECT_EQ(payload.dump(), ordered_json({{"timestamp", timestamp},
                                            {"level", level_message[i].first},
                                            {"message", level_message[i].second}})
                                  .dump());
    // The buffer entry carries the same time.
    EXPECT_TRUE(entries[i].get<std::string>().starts_with("[" + timestamp + "] "));
  }
}

// The announcement only counts with this start's nonce and while this start is current; at
// the end of the output a counted one, with no pass phrase cached, reports "wallet-locked".
TEST(NodeReaders, AnnouncementNeedsTheNonceAndTheGeneration) {
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const struct {
    const char* name;
    std::string line_nonce;
    std::uint64_t reader_generation;
    bool counted;
  } cases[] = {
      {"current", nonce, 3, true},
      {"an earlier start's nonce", "ffeeddccbbaa99887766554433221100", 3, false},
      {"after a stop", nonce, 2, false},
  };
  for (const auto& c : cases) {
    NodeMachine machine;
    // Set by hand in place of three starts. The "after a stop" case then has a reader of
    // generation 2 facing a state at 3, which makes its announcement stale although the nonce is
    // right.
    machine.state->lock()->generation = 3;
    StdoutReader reader{
        .pipe = pipe_with("12:00:00 INFO [SELF_UPDATE_RESTART] nonce=" + c.line_nonce + " v1.2.3 pid=1\n"),
        .nonce = nonce,
        .state = machine.state,
        .generation = c.reader_generation,
        .logs = machine.state->lock()->logs,
        .launch = std::make_shared<const NodeLaunch>(machine.launch())};
    run_stdout_reader(std::move(reader));
    // False in all three cases for different reasons: a refused announcement does not leave it
    // set, and a counted one is dealt with at the end of the output, before run_stdout_reader
    // returns.
    EXPECT_FALSE(machine.state->lock()->self_update_pending) << c.name;
    const auto failed = machine.events->named("node-self-update-restart-failed");
    EXPECT_EQ(failed.size(), c.counted ? 1u : 0u) << c.name;
    if (c.counted && failed.size() == 1) {
      EXPECT_EQ(failed[0].payload.dump(),
                R"({"message":"Auto-restart blocked: wallet locked. Click Start to unlock and resume.",)"
                R"("reason":"wallet-locked"})");
      EXPECT_TRUE(machine.diagnostics().has(
          "[kelvorane-node-ui] auto-respawn blocked: wallet locked, no cached password"));
    }
    // The announcement is logged like any other line.
    EXPECT_EQ(machine.events->named("node-log").size(), 1u) << c.name;
    EXPECT_TRUE(machine.events->named("node-self-update-restarted").empty());
  }
}

TEST(NodeReaders, BothStreamsOfARealNode) {
  NodeMachine machine;
  // "{i}" stands for the repeat count from 0 to 499, so a lost, doubled or reordered line shows up
  // in the comparison below.
  machine.scenario({{"actions", json::array({
                                    {{"out", "12:00:00.123 INFO hello"}},
                                    {{"outRaw", "//4gYmFkCg=="}},  // \xff\xfe bad
                                    {{"out", "after"}},
                                    {{"err", "12:00:02 WARN w"}},
                                    {{"errRaw", "wygK"}},  // \xc3(
                                    {{"err", "after-err"}},
                                    {{"out", "o{i}"}, {"repeat", 500}},
                                    {{"err", "e{i}"}, {"repeat", 500}},
                                })}});
  ASSERT_TRUE(start_node(machine.state, machine.launch(), "pw"));
  // 1006 entries. The log buffer has to keep at least this many, or the wait below would run out.
  const std::size_t total = 3 + 3 + 500 + 500;
  ASSERT_TRUE(eventually([&] { return get_node_logs(machine.state).size() == total; }))
      << get_node_logs(machine.state).size();

  // The two streams can mix in any order, so the entries are sorted back into one list per stream
  // and only the order within each is checked.
  std::vector<std::string> out, err;
  for (const auto& entry : get_node_logs(machine.state)) {
    const std::string text = entry;
    std::smatch m;
    // The stderr pattern must be tried first, because the looser stdout pattern would match those
    // entries as well. A stdout message that itself began with a bracketed word would be taken for
    // stderr, so the scenario has none.
    if (std::regex_match(text, m, std::regex(R"(\[)" + ts + R"(\] \[(\w+)\] (.*))")))
      err.push_back(m[1].str() + "|" + m[2].str());
    else if (std::regex_match(text, m, std::regex(R"(\[)" + ts + R"(\] (.*))")))
      out.push_back(m[1].str());
    else
      ADD_FAILURE() << text;
  }
  // Each stream in its own order, nothing lost; lines that are not UTF-8 decoded, not the end.
  std::vector<std::string> expected_out = {"hello", "\xef\xbf\xbd\xef\xbf\xbd bad", "after"};
  // The byte \xc3 opens a two-byte character, but "(" cannot continue it. The single byte becomes
  // U+FFFD and "(" is kept.
  std::vector<std::string> expected_err = {"warn|w", "stderr|\xef\xbf\xbd(", "stderr|after-err"};
  for (int i = 0; i < 500; ++i) {
    expected_out.push_back(fmt::format("o{}", i));
    expected_err.push_back(fmt::format("stderr|e{}", i));
  }
  EXPECT_EQ(out, expected_out);
  EXPECT_EQ(err, expected_err);
  EXPECT_EQ(machine.events->named("node-log").size(), total);
  EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
}

// A start whose node announces a self-update: the test waits for the announcement to count,
// makes the next start a plain one, then ends the node hard (it cannot remove its own lock).
class SelfUpdate : public testing::Test {
 protected:
  // Writing to a pipe whose reader has ended raises SIGPIPE, which by default would end the whole
  // test program. When it is ignored, the write fails with an error instead.
  static void SetUpTestSuite() { process::ignore_sigpipe(); }

  std::uint32_t start_and_announce(NodeMachine& machine) {
    machine.scenario({{"actions", json::array({{{"selfUpdate", {{"prefix", "12:00:00 INFO \x1b[32m"}}}}})}});
    const auto answer = start_node(machine.state, machine.launch(), "pw");
    EXPECT_TRUE(answer);
    if (!answer) return 0;
    const auto pid = (*answer)["pid"].get<std::uint32_t>();
    EXPECT_TRUE(eventually([&] { return machine.state->lock()->self_update_pending; }));
    // The caller kills the node next, and the tests then check that its lock was released. Without
    // this wait the node could die before it had written one.
    EXPECT_TRUE(eventually([&] { return machine.lock_pid() == pid; }));
    // Has to happen before the node is killed. The restarted node would otherwise follow the same
    // scenario and announce an update again.
    machine.scenario(json::object());
    return pid;
  }
};

TEST_F(SelfUpdate, RestartWithTheCachedPassphrase) {
  NodeMachine machine;
  const auto old_pid = start_and_announce(machine);
  // Read before the kill, as the restart puts a new nonce in its place.
  const std::string old_nonce = machine.state->lock()->self_update_nonce;
  // The kill closes the node's output. That end, with an announcement pending and "pw" still
  // cached, is what sets off the restart.
  ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGKILL), 0);

  ASSERT_TRUE(eventually([&] { return machine.events->named("node-self-update-restarted").size() == 1; }));
  const auto new_pid = machine.child_pid();
  ASSERT_TRUE(new_pid);
  EXPECT_NE(*new_pid, static_cast<pid_t>(old_pid));
  EXPECT_EQ(machine.events->named("node-self-update-restarted")[0].payload.dump(),
            fmt::format(R"({{"pid":{}}})", *new_pid));
  EXPECT_TRUE(machine.diagnostics().has(
      fmt::format("[kelvorane-node-ui] auto-respawned after self-update: pid=Some({})", *new_pid)));
  EXPECT_TRUE(
      machine.diagnostics().has("[kelvorane-node-ui] released lock at " + machine.lock_path().native()));
  {
    // The first start made the generation 1 and the restart counts as a start of its own. The pass
    // phrase stays cached, so a further update could restart the node too. The block gives up the
    // state before it is locked again below.
    auto held = machine.state->lock();
    EXPECT_EQ(held->generation, 2u);
    EXPECT_FALSE(held->self_update_pending);
    EXPECT_NE(held->self_update_nonce, old_nonce);
    EXPECT_EQ(held->self_update_nonce.size(), 32u);
    ASSERT_TRUE(held->cached_passphrase);
    EXPECT_EQ(held->cached_passphrase->view(), "pw");
  }
  const json record = machine.run_record(*new_pid);
  EXPECT_EQ(record["stdinText"], "pw\n");
  // The new process must be given the nonce that the state now holds, or its own later
  // announcement would not count.
  EXPECT_EQ(record["env"]["KELVORANE_SELF_UPDATE_NONCE"], machine.state->lock()->self_update_nonce);
  // The old node's lock went; the new node writes its own.
  EXPECT_TRUE(eventually([&] { return machine.lock_pid() == static_cast<std::uint32_t>(*new_pid); }));
  EXPECT_TRUE(machine.events->named("node-self-update-restart-failed").empty());
  EXPECT_EQ(stop_node(machine.state), CommandAnswer(true));
}

// Both cases begin with a counted announcement and differ in what is taken away before the kill:
// the cached pass phrase or the installed package.
TEST_F(SelfUpdate, RestartFailures) {
  const struct { const char* reason; } cases[] = {{"wallet-locked"}, {"spawn-failed"}};
  for (const auto& c : cases) {
    NodeMachine machine;
    const auto old_pid = start_and_announce(machine);
    std::string message = "Auto-restart blocked: wallet locked. Click Start to unlock and resume.";
    std::string diagnostic = "[kelvorane-node-ui] auto-respawn blocked: wallet locked, no cached password";
    if (std::string_view(c.reason) == "wallet-locked") {
      machine.state->lock()->cached_passphrase.reset();
    } else {
      machine.remove_package();
      // Building the command here, after the package is gone, yields the same error the restart
      // will meet, so the test does not repeat its wording.
      const auto missing = build_node_command({"start"}, machine.where());
      ASSERT_FALSE(missing);
      message = missing.error();
      diagnostic = "[kelvorane-node-ui] auto-respawn after self-update failed: " + message;
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGKILL), 0);

    ASSERT_TRUE(eventually([&] {
      return machine.events->named("node-self-update-restart-failed").size() == 1;
    })) << c.reason;
    EXPECT_EQ(machine.events->named("node-self-update-restart-failed")[0].payload.dump(),
              ordered_json({{"message", message}, {"reason", c.reason}}).dump());
    EXPECT_TRUE(machine.diagnostics().has(diagnostic)) << machine.diagnostics().text();
    EXPECT_TRUE(machine.events->named("node-self-update-restarted").empty());
    {
      auto held = machine.state->lock();
      // A failed restart leaves no child and no pending update, and the generation stays at 1
      // because no new start took place.
      EXPECT_FALSE(held->child);
      EXPECT_FALSE(held->self_update_pending);
      EXPECT_EQ(held->generation, 1u);
    }
    // The dead node's lock is removed even though no new node follows. The single run record shows
    // that no second process was launched.
    EXPECT_FALSE(std::filesystem::exists(machine.lock_path()));
    EXPECT_EQ(machine.records("run").size(), 1u);
  }
}

TEST_F(SelfUpdate, EndWithoutACountedAnnouncementIsSilent) {
  NodeMachine machine;
  // An announcement with another start's nonce, then the node ends.
  machine.scenario(
      {{"stay", false},
       {"actions", json::array({{{"selfUpdate", {{"nonce", "ffeeddccbbaa99887766554433221100"}}}}})}});
  ASSERT_TRUE(start_node(machine.state, machine.launch(), "pw"));
  // With "stay" false the node ends by itself, and the child entry is cleared once that has been
  // noticed. The checks below rely on this wait.
  ASSERT_TRUE(eventually([&] { return !machine.child_pid(); }));
  // A refused announcement is still logged as an ordinary line. It just leads to neither a restart
  // nor a failure event, and the generation keeps the value from the one start.
  EXPECT_EQ(machine.events->named("node-log").size(), 1u);
  EXPECT_TRUE(machine.events->named("node-self-update-restarted").empty());
  EXPECT_TRUE(machine.events->named("node-self-update-restart-failed").empty());
  EXPECT_EQ(machine.records("run").size(), 1u);
  EXPECT_EQ(machine.state->lock()->generation, 1u);
}

}  // namespace
}  // namespace kel
