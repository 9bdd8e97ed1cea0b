// The lock file: the strict reader, the age of a lock, the three commands and the clean-up,
// with real live and dead holder processes and real signals.
#include "commands/lock_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "platform/process.h"
#include "support/rerun.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::read_file;
using test::ScopedEnv;
using test::StderrCapture;
using test::TempDir;
using test::write_file;

// The start time that lock_json writes unless told otherwise, and the text filled in for {started}
// in expected messages. Locks are compared by this text, so another spelling of the same instant
// counts as a different lock.
const std::string started = "2024-05-01T10:00:00Z";

// Going through the JSON library escapes the values, so a source that contains quotes still gives
// a well-formed file.
std::string lock_json(std::uint64_t pid, std::string_view started_at = started,
                      std::string_view source = "cli") {
  return nlohmann::json{{"pid", pid}, {"startedAt", started_at}, {"source", source}}.dump();
}

// Whether `sig` is ignored or caught by the process (read from /proc): a holder that must
// survive SIGTERM is used only once it does.
bool handles_signal(pid_t pid, int sig) {
  // The status file shows both sets of signals as hexadecimal masks. If the lines are not there,
  // both masks stay 0 and the answer is false, which makes a waiting caller ask again.
  std::istringstream in(test::proc_file(pid, "status"));
  unsigned long long ignored = 0, caught = 0;
  for (std::string line; std::getline(in, line);) {
    // Seven characters are the length of the label with its colon; stoull skips the tab that
    // follows.
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  // Signal n has bit n - 1 in these masks. SIGTERM is 15, so its bit is 14 and a mask of 4000 in
  // hexadecimal has it set.
  return ((ignored | caught) >> (sig - 1)) & 1;
}

// The Uid line lists the real, effective, saved and file system ids in that order, so the first
// field is the one wanted. The kernel looks at the target's real and saved ids when it decides who
// may signal it. An empty answer means that no such line was found.
std::string real_uid_of(pid_t pid) {
  std::istringstream in(test::proc_file(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Uid:")) {
      std::istringstream fields(line.substr(4));
      std::string real;
      fields >> real;
      return real;
    }
  }
  return "";
}

// The argument list must not be empty, since its first entry is the program. A failed start
// throws, which ends the test as failed instead of going on with an id that belongs to nothing.
process::Child spawn_or_die(std::vector<std::string> argv) {
  process::SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  // The environment is taken at the spawn, so variables that a ScopedEnv set earlier reach the
  // child, as KEL_TEST_LOCK_PATH does further down.
  options.env = process::current_environment();
  options.stdout_mode = process::Stdio::null;
  options.stderr_mode = process::Stdio::null;
  auto child = process::spawn(options);
  if (!child) throw std::runtime_error("cannot start " + argv.front());
  // The child is part of a local result object, so a plain return would try to copy it; the move
  // hands over ownership.
  return std::move(*child);
}

// A holder that we keep unreaped, so its id stays its own; ended by the test with a signal of
// its choice, whose report tells whether an earlier fatal signal reached it first.
class KeptHolder {
 public:
  explicit KeptHolder(std::vector<std::string> argv) : child_(spawn_or_die(std::move(argv))) {}
  KeptHolder(const KeptHolder&) = delete;
  KeptHolder& operator=(const KeptHolder&) = delete;
  ~KeptHolder() {
    // After end_with the id may already belong to another process, so nothing is sent once the
    // child has been reaped. Otherwise SIGKILL, which cannot be ignored or caught, makes sure that
    // the wait ends, even for a holder that ignores SIGTERM.
    if (!child_.reaped()) {
      (void)child_.kill(SIGKILL, process::KillScope::child);
      child_.wait();
    }
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // Sends `sig` and answers the signal that ended the holder.
  int end_with(int sig) {
    (void)child_.kill(sig, process::KillScope::child);
    // A process that has already died but is not reaped keeps its first cause of death. If the
    // code under test had sent SIGTERM to a plain sleep, ending it with SIGINT would still answer
    // SIGTERM, and that is how the tests detect an unwanted signal. A normal exit answers 0.
    return child_.wait().signal.value_or(0);
  }

 private:
  // Keeping the Child here, unreaped, is what stops the system from giving the id to another
  // process while the lock file names it.
  process::Child child_;
};

// A holder handed to the background reaper, so that once it ends its id no longer answers
// signal 0; followed through a pidfd of our own.
class ReapedHolder {
 public:
  explicit ReapedHolder(std::vector<std::string> argv, process::Stdio out = process::Stdio::null) {
    process::SpawnOptions options;
    options.program = argv.front();
    options.args.assign(argv.begin() + 1, argv.end());
    options.env = process::current_environment();
    options.stdout_mode = out;
    options.stderr_mode = out;
    auto child = process::spawn(options);
    if (!child) throw std::runtime_error("cannot start " + argv.front());
    pid_ = child->pid();
    // Opened while the Child is still in scope. Until it goes to the reaper the id cannot be
    // reused, even if the process has already ended, so the descriptor is bound to the right
    // process. The raw system call answers -1 on failure, which the next line turns into an
    // exception.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_) throw std::runtime_error("pidfd_open failed");
  }  // the Child goes to the reaper here
  ReapedHolder(const ReapedHolder&) = delete;
  ReapedHolder& operator=(const ReapedHolder&) = delete;
  ~ReapedHolder() {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    // Waits so that the holder does not outlive its test; the result is not looked at, because a
    // destructor has no good way to fail.
    eventually([&] { return ended(); });
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // A pidfd becomes readable when its process ends and stays so after the process has been reaped.
  // The timeout of 0 makes this a question without waiting; an answer of 1 means that the one
  // descriptor is ready.
  bool ended() const {
    pollfd entry{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    return ::poll(&entry, 1, 0) == 1;
  }

 private:
  pid_t pid_ = -1;
  // Signals and polls use this descriptor rather than pid_, because the number may name a
  // different process once the reaper has collected this one.
  UniqueFd pidfd_;
};

// Far longer than a test takes, so within a test such a holder ends only through a signal.
std::vector<std::string> sleeper() {
  return {"/bin/sleep", "1000"};
}
// Ignores SIGTERM (the disposition survives the exec), dies of anything else fatal.
std::vector<std::string> sigterm_ignorer() {
  // Without the exec the shell would stay as the holder and the sleep would be its child, which a
  // signal to the holder's id would not reach. With it, the sleep takes over the shell's id.
  return {"/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 1000"};
}

// The id of a process that has ended and been reaped.
std::uint32_t dead_pid() {
  // Waiting is the important step: an ended process that is not reaped still answers signal 0 and
  // would look alive. Linux hands out ids in rising order, so this one is unlikely to be reused
  // during the test.
  auto child = spawn_or_die({"/bin/true"});
  child.wait();
  return static_cast<std::uint32_t>(child.pid());
}

// Every test has its own HOME and data directory.
template <typename Base>
class WithDataDir : public Base {
 protected:
  // KELVORANE_HOME leads the code under test to the kel directory, where lock() points, so the
  // real data directory of whoever runs the tests is not touched. The base is a parameter so that
  // plain and parameterized tests can share this setup.
  WithDataDir() : env_{{"HOME", (root_ / "home").native()}, {"KELVORANE_HOME", (root_ / "kel").native()}} {
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "kel");
  }
  fs::path lock() const { return root_ / "kel/node.lock"; }
  fs::path operator/(const std::string& below) const { return root_ / below; }

  // Must be declared before env_, since members are initialized in this order and env_ builds its
  // paths from root_. On the way out the order is reversed: the environment is restored first,
  // then the directory goes.
  TempDir root_;
  ScopedEnv env_;
};

using LockFileTest = WithDataDir<::testing::Test>;

// ---- the reader ----

struct ParseCase {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and underscores
  // and needs each name to be unique within its suite.
  const char* name;
  std::string text;
  std::optional<LockFile> lock;  // none: an error
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* out) {
  *out << c.name;
}

class ParseLockFile : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLockFile, ReadsStrictly) {
  const auto& c = GetParam();
  const auto parsed = parse_lock_file(c.text);
  // A row with a lock compares its three values one by one; a row without one compares the whole
  // error text, column included.
  if (c.lock) {
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->pid, c.lock->pid);
    EXPECT_EQ(parsed->started_at, c.lock->started_at);
    EXPECT_EQ(parsed->source, c.lock->source);
  } else {
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// Type errors and missing keys give the column after the last character read: {"pid":-1 has nine
// characters, hence 10. A repeated key is reported after its second value: {"pid":42,"pid":43 has
// 18, hence 19. Trailing text is reported at its own position, 42. The form of a number matters
// and not just its value: 1e2 is refused as floating point while -0 is read as 0. The pid may be
// at most 4294967295, and repeated keys inside an ignored value do not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseLockFile,
    ::testing::Values(
        ParseCase{"plain", R"({"pid":42,"startedAt":"2024-05-01T10:00:00Z","source":"ui"})",
                  LockFile{42, "2024-05-01T10:00:00Z", "ui"}, ""},
        ParseCase{
            "extra_keys_ignored",
            "{\n  \"version\": \"1.2.3\",\n  \"pid\": 7,\n  \"startedAt\": \"x\",\n  \"source\": \"\",\n"
            "  \"nested\": {\"pid\": -1, \"pid\": \"a\"}\n}\n",
            LockFile{7, "x", ""}, ""},
        ParseCase{"largest_pid", R"({"pid":4294967295,"startedAt":"","source":"cli"})",
                  LockFile{4294967295u, "", "cli"}, ""},
        ParseCase{"minus_zero_pid", R"({"pid":-0,"startedAt":"","source":"cli"})", LockFile{0, "", "cli"},
                  ""},
        ParseCase{"exponent_pid", R"({"pid":1e2,"startedAt":"x","source":"ui"})", std::nullopt,
                  "invalid type: floating point `100`, expected u32 at line 1 column 11"},
        ParseCase{"empty", "", std::nullopt, "EOF while parsing a value at line 1 column 1"},
        ParseCase{"not_json", "pid=42", std::nullopt, "expected value at line 1 column 1"},
        ParseCase{"missing_source", R"({"pid":42,"startedAt":"x"})", std::nullopt,
                  "missing field `source` at line 1 column 27"},
        ParseCase{"missing_pid", R"({"startedAt":"x","source":"ui"})", std::nullopt,
                  "missing field `pid` at line 1 column 32"},
        ParseCase{"repeated_pid", R"({"pid":42,"pid":43,"startedAt":"x","source":"ui"})", std::nullopt,
                  "duplicate field `pid` at line 1 column 19"},
        ParseCase{"repeated_source", R"({"pid":42,"source":"ui","startedAt":"x","source":"ui"})",
                  std::nullopt, "duplicate field `source` at line 1 column 54"},
        ParseCase{"negative_pid", R"({"pid":-1,"startedAt":"x","source":"ui"})", std::nullopt,
                  "invalid value: integer `-1`, expected u32 at line 1 column 10"},
        ParseCase{"fractional_pid", R"({"pid":1.5,"startedAt":"x","source":"ui"})", std::nullopt,
                  "invalid type: floating point `1.5`, expected u32 at line 1 column 11"},
        ParseCase{"pid_too_large", R"({"pid":4294967296,"startedAt":"x","source":"ui"})", std::nullopt,
                  "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        ParseCase{"pid_as_text", R"({"pid":"42","startedAt":"x","source":"ui"})", std::nullopt,
                  "invalid type: string \"42\", expected u32 at line 1 column 12"},
        ParseCase{"number_for_text", R"({"pid":42,"startedAt":5,"source":"ui"})", std::nullopt,
                  "invalid type: integer `5`, expected a string at line 1 column 24"},
        ParseCase{"null_source", R"({"pid":42,"startedAt":"x","source":null})", std::nullopt,
                  "invalid type: null, expected a string at line 1 column 40"},
        ParseCase{"array", R"([42,"x","ui"])", std::nullopt,
                  "invalid type: sequence, expected struct LockFile at line 1 column 14"},
        ParseCase{"trailing", R"({"pid":42,"startedAt":"x","source":"ui"} x)", std::nullopt,
                  "trailing characters at line 1 column 42"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the age of a lock ----

struct AgeCase {
  const char* name;
  std::string started_at;
  // Unsigned, so a start time in the future has to become 0; a plain subtraction would wrap to a
  // huge number. Text that is not a valid time gives 0 as well.
  std::uint64_t age;
};

void PrintTo(const AgeCase& c, std::ostream* out) {
  *out << c.name;
}

class LockAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(LockAge, CountsWholeSecondsSinceTheInstant) {
  // 2024-05-01T12:00:00Z
  const auto now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 12h;
  // The current time is passed in, so the ages do not depend on the clock of the machine.
  EXPECT_EQ(lock_age_seconds(GetParam().started_at, now), GetParam().age);
}

// The fraction counts before rounding down: 12:00:00 less 11:59:58.1 is 1.9 seconds, so 1. Digits
// after the ninth are dropped, so 58.0000000001 counts as 58 and gives 2. Offsets are taken off
// first: 06:30 at -05:00 is 11:30 in UTC, which is 1800 seconds ago. The far past, 63850161600
// seconds, would overflow a signed 64-bit count of nanoseconds. From 29 February to 1 May 2024
// there are 62 days.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockAge,
    ::testing::Values(AgeCase{"one_hour", "2024-05-01T11:00:00Z", 3600},
                      AgeCase{"fraction_rounds_down", "2024-05-01T11:59:58.1Z", 1},
                      AgeCase{"nanoseconds", "2024-05-01T11:59:58.999999999Z", 1},
                      AgeCase{"beyond_nanoseconds", "2024-05-01T11:59:58.0000000001Z", 2},
                      AgeCase{"same_instant", "2024-05-01T12:00:00Z", 0},
                      AgeCase{"future", "2024-05-01T12:00:01Z", 0},
                      AgeCase{"far_future", "9999-12-31T23:59:60.5+00:00", 0},
                      AgeCase{"far_past", "0001-01-01T00:00:00Z", 63850161600},
                      AgeCase{"leap_second", "2024-05-01T11:59:60Z", 0},
                      AgeCase{"positive_offset", "2024-05-01T14:00:00+02:00", 0},
                      AgeCase{"positive_offset_past", "2024-05-01T13:00:00+02:00", 3600},
                      AgeCase{"negative_offset", "2024-05-01T06:30:00-05:00", 1800},
                      AgeCase{"offset_across_days", "2024-04-30T23:00:00-12:00", 3600},
                      AgeCase{"lower_case_letters", "2024-05-01t11:00:00z", 3600},
                      AgeCase{"leap_day", "2024-02-29T12:00:00Z", 62 * 86400},
                      AgeCase{"no_offset", "2024-05-01T11:00:00", 0}, AgeCase{"date_only", "2024-05-01", 0},
                      AgeCase{"space_separator", "2024-05-01 11:00:00Z", 0},
                      AgeCase{"invalid_day", "2023-02-29T11:00:00Z", 0},
                      AgeCase{"hour_24", "2024-05-01T24:00:00Z", 0},
                      AgeCase{"offset_without_colon", "2024-05-01T11:00:00+0000", 0},
                      AgeCase{"empty_fraction", "2024-05-01T11:00:00.Z", 0},
                      AgeCase{"trailing_text", "2024-05-01T11:00:00Z ", 0}, AgeCase{"empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- check_external_lock, read_external_lock, external_node_info ----

enum class Holder { live, dead, zero, above_signed, largest };

// The last three fields are separate because the lookups differ: check_external_lock describes any
// readable lock, dead holder or not, while the other two answer only for a holder that is alive
// and not our own child.
struct LookupCase {
  const char* name;
  Holder holder;
  // As written in the file. Only the exact words cli and ui are reported as they are; UI, an empty
  // text and anything else become unknown.
  std::string source;
  bool alive;            // isAlive of check_external_lock
  std::string reported;  // its "source"
  bool external;         // read_external_lock / external_node_info
};

void PrintTo(const LookupCase& c, std::ostream* out) {
  *out << c.name;
}

class LockLookup : public WithDataDir<::testing::TestWithParam<LookupCase>> {};

TEST_P(LockLookup, ReportsTheHolder) {
  const auto& c = GetParam();
  // Filled only for a live holder, and declared out here so that the process lasts until the end
  // of the test and is ended even if an assertion returns early.
  std::optional<KeptHolder> live;
  std::uint32_t pid = 0;
  switch (c.holder) {
    case Holder::live:
      live.emplace(sleeper());
      pid = live->pid();
      break;
    case Holder::dead:
      pid = dead_pid();
      break;
    case Holder::zero:
      // For kill, 0 does not mean a process but the caller's whole group, so a check with signal 0
      // would succeed. The holder must still count as dead.
      pid = 0;
      break;
    case Holder::above_signed:
      // One above the largest signed 32-bit number. Turned into a pid_t it would be negative, and
      // kill takes negative numbers as process groups, so such an id must not reach it.
      pid = 2147483648u;
      break;
    case Holder::largest:
      pid = 4294967295u;
      break;
  }
  // A start in the year 2999 keeps ageSeconds at 0 whatever the clock says, so the full text of
  // the answer can be compared. The offset also shows that startedAt is handed back as written and
  // not converted to UTC.
  write_file(lock(), lock_json(pid, "2999-01-01T00:00:00+01:00", c.source));

  const auto checked = check_external_lock();
  ASSERT_TRUE(checked.has_value());
  // Comparing the dumped text checks the order of the keys as well as the values.
  EXPECT_EQ(checked->dump(),
            fmt::format(R"({{"pid":{},"source":"{}","startedAt":"2999-01-01T00:00:00+01:00",)"
                        R"("ageSeconds":0,"isAlive":{}}})",
                        pid, c.reported, c.alive));

  // Passing no id says that we have no child of our own, so any live holder counts as foreign.
  const auto foreign = read_external_lock(std::nullopt);
  EXPECT_EQ(foreign.has_value(), c.external);
  auto state = std::make_shared<Guarded<NodeProcess>>();
  const auto info = external_node_info(state);
  ASSERT_TRUE(info.has_value());
  if (c.external) {
    // Here the source is the text from the file, not the reduced word: daemon "x" comes back
    // unchanged, while check_external_lock reports unknown for the same lock. Dumping it through
    // the JSON library escapes its quotes for the comparison.
    EXPECT_EQ(info->dump(), fmt::format(R"({{"external":true,"pid":{},"source":{},)"
                                        R"("started_at":"2999-01-01T00:00:00+01:00"}})",
                                        pid, nlohmann::json(c.source).dump()));
  } else {
    EXPECT_EQ(info->dump(), R"({"external":false,"pid":null,"source":null,"started_at":null})");
  }
  // The file is only read.
  EXPECT_TRUE(fs::exists(lock()));
  if (live) {
    // Ending by SIGINT proves that the lookups sent the holder nothing fatal before.
    EXPECT_EQ(live->end_with(SIGINT), SIGINT);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockLookup,
    ::testing::Values(LookupCase{"live_cli", Holder::live, "cli", true, "cli", true},
                      LookupCase{"live_ui", Holder::live, "ui", true, "ui", true},
                      LookupCase{"live_upper_case", Holder::live, "UI", true, "unknown", true},
                      LookupCase{"live_empty_source", Holder::live, "", true, "unknown", true},
                      LookupCase{"live_other_word", Holder::live, "daemon \"x\"", true, "unknown", true},
                      LookupCase{"dead", Holder::dead, "cli", false, "cli", false},
                      LookupCase{"zero", Holder::zero, "ui", false, "ui", false},
                      LookupCase{"above_signed_range", Holder::above_signed, "cli", false, "cli", false},
                      LookupCase{"largest", Holder::largest, "cli", false, "cli", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockFileTest, NoReadableLockIsNoLock) {
  // Several of these files name process 1, which exists, so a lookup that took the pid from a
  // broken file would report a live holder instead of no lock.
  const std::vector<std::pair<std::string, std::function<void()>>> files{
      {"no file", [] {}},
      {"directory", [&] { fs::create_directory(lock()); }},
      {"not UTF-8", [&] { write_file(lock(), "{\"pid\":1,\"startedAt\":\"\xff\",\"source\":\"cli\"}"); }},
      {"empty", [&] { write_file(lock(), ""); }},
      {"not JSON", [&] { write_file(lock(), "locked"); }},
      {"no source", [&] { write_file(lock(), R"({"pid":1,"startedAt":"x"})"); }},
      {"repeated pid", [&] { write_file(lock(), R"({"pid":1,"pid":1,"startedAt":"x","source":"cli"})"); }},
      {"negative pid", [&] { write_file(lock(), R"({"pid":-1,"startedAt":"x","source":"cli"})"); }},
  };
  KeptHolder live(sleeper());
  for (const auto& [name, make] : files) {
    SCOPED_TRACE(name);
    // An earlier entry may have left a directory at this path, which write_file could not replace
    // with a file. Nothing being there is fine too.
    fs::remove_all(lock());
    make();
    // Whatever the pid in a broken file, it is not looked at.
    const auto checked = check_external_lock();
    // A broken lock is a successful null answer here, the same as no file. Only force_release_lock
    // reports what is wrong with it.
    ASSERT_TRUE(checked.has_value());
    EXPECT_TRUE(checked->is_null());
    EXPECT_FALSE(read_external_lock(std::nullopt).has_value());
    auto state = std::make_shared<Guarded<NodeProcess>>();
    EXPECT_EQ(external_node_info(state)->dump(),
              R"({"external":false,"pid":null,"source":null,"started_at":null})");
  }
  EXPECT_EQ(live.end_with(SIGINT), SIGINT);
}

// Goes through the real clock, which the table of ages leaves out by passing its own time.
TEST_F(LockFileTest, AgeOfARecentLock) {
  KeptHolder live(sleeper());
  const std::time_t hour_ago = std::time(nullptr) - 3600;
  std::tm utc{};
  ::gmtime_r(&hour_ago, &utc);
  // The text has 25 characters and a terminator, so 32 bytes are enough. The offset is written
  // literally, which is right only because gmtime_r fills the fields in UTC.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  write_file(lock(), lock_json(live.pid(), text, "ui"));
  const auto checked = check_external_lock();
  ASSERT_TRUE(checked.has_value());
  // Only a lower bound: the clock moves on between taking the time and reading the lock, so the
  // age may be a little more than 3600.
  EXPECT_GE((*checked)["ageSeconds"].get<std::uint64_t>(), 3600u);
  EXPECT_EQ((*checked)["isAlive"], true);
  EXPECT_EQ(live.end_with(SIGINT), SIGINT);
}

// The state's child and the lock's pid are the same process here, as when our own node has written
// the lock. It must then not be offered as someone else's node, although the plain report still
// lists it.
TEST_F(LockFileTest, OwnChildIsNeverForeign) {
  auto state = std::make_shared<Guarded<NodeProcess>>();
  state->lock()->child.emplace(spawn_or_die(sleeper()));
  // Each guard that lock() returns is a temporary and is gone at the end of its statement, so none
  // is held when the same state is given to external_node_info.
  const auto pid = static_cast<std::uint32_t>(state->lock()->child->pid());
  write_file(lock(), lock_json(pid, started, "ui"));

  EXPECT_EQ((*check_external_lock())["isAlive"], true);  // reported like any lock
  EXPECT_FALSE(read_external_lock(pid).has_value());
  // With any other id given as ours, the same lock is foreign. That other id is just compared, so
  // it does not matter whether such a process exists.
  EXPECT_TRUE(read_external_lock(pid + 1).has_value());
  EXPECT_EQ(external_node_info(state)->dump(),
            R"({"external":false,"pid":null,"source":null,"started_at":null})");

  // The child is taken out of the state first, so that the kill and the wait happen without a
  // guard.
  std::optional<process::Child> child = std::move(state->lock()->child);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset the state
  // would still seem to hold a child.
  state->lock()->child.reset();
  (void)child->kill(SIGKILL, process::KillScope::child);
  // Waiting reaps the child, after which its id no longer answers signal 0 and the lock's holder
  // counts as gone.
  child->wait();
  // The state holds no child now: the same lock is foreign, until its holder has gone.
  EXPECT_EQ(external_node_info(state)->dump(),
            R"({"external":false,"pid":null,"source":null,"started_at":null})");
}

// The counterpart of the test above: holding a child does not hide a lock by itself, only a lock
// that names this child is left out.
TEST_F(LockFileTest, ForeignWhileAnotherChildIsHeld) {
  KeptHolder foreign(sleeper());
  auto state = std::make_shared<Guarded<NodeProcess>>();
  state->lock()->child.emplace(spawn_or_die(sleeper()));
  write_file(lock(), lock_json(foreign.pid(), started, "ui"));
  EXPECT_EQ(
      external_node_info(state)->dump(),
      fmt::format(R"({{"external":true,"pid":{},"source":"ui","started_at":"{}"}})", foreign.pid(), started));
  std::optional<process::Child> child = std::move(state->lock()->child);
  state->lock()->child.reset();
  (void)child->kill(SIGKILL, process::KillScope::child);
  child->wait();
  // The foreign holder was only looked at, so SIGINT must be the first fatal signal to reach it.
  EXPECT_EQ(foreign.end_with(SIGINT), SIGINT);
}

// ---- cleanup_lock_if_ours ----

TEST_F(LockFileTest, CleanupRemovesOnlyOurOwnLock) {
  struct Case {
    const char* name;
    std::string content;
    // The id that the caller claims as its own. Without one nothing may be removed, whatever the
    // file says.
    std::optional<std::uint32_t> ours;
    bool removed;
  };
  // The decision compares ids and does not ask whether the process lives, so 4242 and even 0 are
  // enough without starting anything. A file that the strict reader refuses is left in place even
  // where its pid would match.
  const std::vector<Case> cases{
      {"ours", lock_json(4242), 4242u, true},
      {"ours, a dead process's id", lock_json(4242), 4242u, true},
      {"someone else's", lock_json(4243), 4242u, false},
      {"no id given", lock_json(4242), std::nullopt, false},
      {"zero given", lock_json(0), 0u, true},
      {"broken file", R"({"pid":4242,"pid":4242,"startedAt":"x","source":"cli"})", 4242u, false},
      {"not JSON", "4242", 4242u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(lock(), c.content);
    // Declared outside the block so that the text survives it, while the capture ends before the
    // checks run.
    std::string diagnostics;
    {
      // The position in the table gives each row its own capture file. The subtraction works only
      // because c is a reference into the vector and not a copy.
      StderrCapture capture(*this / fmt::format("stderr-{}.txt", &c - cases.data()));
      cleanup_lock_if_ours(c.ours);
      diagnostics = capture.text();
    }
    EXPECT_EQ(fs::exists(lock()), !c.removed);
    EXPECT_EQ(diagnostics,
              c.removed ? fmt::format("[kelvorane-node-ui] released lock at {}\n", lock().native()) : "");
  }
  // No file at all: nothing happens.
  fs::remove(lock());
  StderrCapture capture(*this / "stderr-none.txt");
  cleanup_lock_if_ours(4242u);
  EXPECT_EQ(capture.text(), "");
}

// ---- force_release_lock ----

// What a test does to the file just before one of the fresh readings.
using Change = std::function<void(const fs::path& lock, std::uint32_t pid)>;

Change remove_file() {
  return [](const fs::path& lock, std::uint32_t) { fs::remove(lock); };
}
// A directory at the lock's path makes both later steps fail with error 21: it can neither be read
// as a file nor be unlinked. This way a failure can be tested even as root, whom permissions would
// not stop.
Change make_directory() {
  return [](const fs::path& lock, std::uint32_t) {
    fs::remove(lock);
    fs::create_directory(lock);
  };
}
// The text is captured by value because the returned function runs long after this call has ended.
Change write_text(std::string text) {
  return [text](const fs::path& lock, std::uint32_t) { write_file(lock, text); };
}
// Changes the pid or the start time and leaves the source as it was, so a refusal can be traced to
// one value. A delta of 0 keeps the holder's own id. The sum is made in 64 bits and then narrowed
// to the file's type.
Change rewrite(std::int64_t pid_delta, std::string started_at) {
  return [=](const fs::path& lock, std::uint32_t pid) {
    write_file(lock, lock_json(static_cast<std::uint32_t>(pid + pid_delta), started_at, "cli"));
  };
}

enum class Kind {
  none,          // no holder process; the file's pid is given
  dead,          // a process that has ended
  dies_on_term,  // a sleep whose end is reaped at once
  kept_plain,    // a kept sleep with default dispositions: any SIGTERM would end it
  keeps_on_term  // a kept sleep that ignores SIGTERM
};

// Rows use designated initializers, which must follow the order of these members. Fields after
// kind have defaults or are empty when left out, so a row with just a name and a kind expects
// success, no file afterwards and no changes on the way.
struct ReleaseCase {
  const char* name;
  Kind kind;
  // An empty text means that no file is created, and <dir> creates a directory instead. A pid from
  // a started process is not known when the table is built, so those rows leave this empty.
  std::optional<std::string> content;  // the first file; none: written from the holder
  std::uint64_t pid = 0;               // for Kind::none
  Change before_term = {};
  Change before_kill = {};
  std::string error = {};  // "{pid}" and "{started}" are filled in; empty: success
  // With same the bytes must be those from before the call, and with changed they must differ from
  // them, so that neither a removal nor a rewrite by the release goes unnoticed.
  enum class After { absent, same, changed } file = After::absent;
  int ended_by = 0;  // for kept holders: the signal that ends it (SIGINT: ours, nothing earlier)
};

void PrintTo(const ReleaseCase& c, std::ostream* out) {
  *out << c.name;
}

// The file's bytes, or "<dir>" for a directory.
std::string snapshot(const fs::path& path) {
  // A missing file gives an empty text, the same as an empty file, so the checks for existence are
  // made separately.
  if (fs::is_directory(path)) return "<dir>";
  return read_file(path).value_or("");
}

class ForceReleaseLock : public WithDataDir<::testing::TestWithParam<ReleaseCase>> {};

TEST_P(ForceReleaseLock, EndsTheHolderOnlyWhileTheLockIsUnchanged) {
  const auto& c = GetParam();
  // At most one of these is filled, depending on the kind. Their destructors end the processes,
  // also when an assertion leaves the test early.
  std::optional<KeptHolder> kept;
  std::optional<ReapedHolder> reaped;
  std::optional<KeptHolder> bystander;  // must survive whatever a wild pid would reach
  std::uint64_t pid = c.pid;
  switch (c.kind) {
    case Kind::none:
      bystander.emplace(sleeper());
      break;
    case Kind::dead:
      pid = dead_pid();
      break;
    case Kind::dies_on_term:
      reaped.emplace(sleeper());
      pid = reaped->pid();
      break;
    case Kind::kept_plain:
      kept.emplace(sleeper());
      pid = kept->pid();
      break;
    case Kind::keeps_on_term:
      kept.emplace(sigterm_ignorer());
      pid = kept->pid();
      // Until the shell has run its trap, SIGTERM would still end it, and the row would then test
      // the wrong path.
      ASSERT_TRUE(eventually([&] { return handles_signal(static_cast<pid_t>(pid), SIGTERM); }));
      break;
  }
  if (c.content) {
    if (!c.content->empty() && c.content != "<dir>") write_file(lock(), *c.content);
    if (c.content == "<dir>") fs::create_directory(lock());
  } else {
    write_file(lock(), lock_json(pid));
  }
  // Taken before the hooks can run, so it describes the first file and not one that a hook has put
  // there.
  const std::string before = snapshot(lock());

  const auto p = static_cast<std::uint32_t>(pid);
  ReleaseHooks hooks;
  // Set only if the row has a change, since calling an empty std::function throws. The hooks refer
  // to locals of this test, which outlive the call that uses them.
  if (c.before_term) hooks.before_term_check = [&] { c.before_term(lock(), p); };
  if (c.before_kill) hooks.before_kill_check = [&] { c.before_kill(lock(), p); };
  const auto answer = force_release_lock(hooks);

  if (c.error.empty()) {
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Success has no content: the answer is null whether a lock was released or there was none.
    EXPECT_TRUE(answer->is_null());
  } else {
    ASSERT_FALSE(answer.has_value());
    // The expected text is completed here because the holder's id is known only at run time. The
    // lengths 5 and 9 are those of {pid} and {started} with their braces.
    std::string expected = c.error;
    if (auto at = expected.find("{pid}"); at != std::string::npos)
      expected.replace(at, 5, std::to_string(pid));
    if (auto at = expected.find("{started}"); at != std::string::npos) expected.replace(at, 9, started);
    EXPECT_EQ(answer.error(), expected);
  }
  switch (c.file) {
    case ReleaseCase::After::absent:
      // Looks at the entry itself and does not follow links, so even a dangling link at this path
      // would count as still there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(lock())));
      break;
    case ReleaseCase::After::same:
      EXPECT_TRUE(fs::exists(lock()));
      EXPECT_EQ(snapshot(lock()), before);
      break;
    case ReleaseCase::After::changed:
      EXPECT_TRUE(fs::exists(lock()));  // left as the change made it
      EXPECT_NE(snapshot(lock()), before);
      break;
  }
  if (kept) {
    // The answer is the first fatal signal that reached the holder. SIGINT means that the release
    // sent nothing that ended it, SIGKILL means that the release went all the way.
    EXPECT_EQ(kept->end_with(SIGINT), c.ended_by);
  }
  if (reaped) {
    // Success must also mean that the holder is gone, not just that its lock was removed.
    EXPECT_TRUE(eventually([&] { return reaped->ended(); }));
  }
  if (bystander) {
    EXPECT_EQ(bystander->end_with(SIGINT), SIGINT);
  }
}

using After = ReleaseCase::After;
const std::string dir = "<dir>";
// Apart from the one byte that UTF-8 does not allow, this is a complete lock, so only the check of
// the encoding can refuse it.
const std::string not_utf8 = "{\"pid\":1,\"startedAt\":\"\xff\",\"source\":\"cli\"}";
const std::string changed_before =
    "Lock file changed before termination (PID {pid} / startedAt {started} no longer the owner); aborting to "
    "avoid "
    "killing an unrelated process.";
const std::string changed_during =
    "Lock file changed during termination (PID {pid} / startedAt {started} no longer the owner); aborting to "
    "avoid "
    "killing an unrelated process.";

// Outcomes settled by the first reading, without a signal. No file is already a success; a file
// that cannot be read or parsed is an error and stays for a person to look at. A holder that is
// dead or whose id cannot be a process just has its lock removed. As a signed number 4294967295 is
// -1, which for kill means every process that may be signalled, so the bystander has to survive.
INSTANTIATE_TEST_SUITE_P(
    FirstReading, ForceReleaseLock,
    ::testing::Values(
        ReleaseCase{.name = "no_file", .kind = Kind::none, .content = ""},
        ReleaseCase{.name = "directory",
                    .kind = Kind::none,
                    .content = dir,
                    .error = "Failed to read lock file: Is a directory (os error 21)",
                    .file = After::same},
        ReleaseCase{.name = "not_utf8",
                    .kind = Kind::none,
                    .content = not_utf8,
                    .error = "Failed to read lock file: stream did not contain valid UTF-8",
                    .file = After::same},
        ReleaseCase{.name = "corrupt",
                    .kind = Kind::none,
                    .content = R"({"pid":1,"startedAt":"x"})",
                    .error = "Lock file is corrupt: missing field `source` at line 1 column 26",
                    .file = After::same},
        ReleaseCase{
            .name = "negative_pid",
            .kind = Kind::none,
            .content = R"({"pid":-1,"startedAt":"x","source":"cli"})",
            .error = "Lock file is corrupt: invalid value: integer `-1`, expected u32 at line 1 column 10",
            .file = After::same},
        ReleaseCase{.name = "holder_zero", .kind = Kind::none, .content = std::nullopt, .pid = 0},
        ReleaseCase{.name = "holder_dead", .kind = Kind::dead},
        ReleaseCase{.name = "pid_above_signed_range", .kind = Kind::none, .pid = 2147483648u},
        ReleaseCase{.name = "pid_minus_one_as_signed", .kind = Kind::none, .pid = 4294967295u}),
    [](const auto& info) { return std::string(info.param.name); });

// The file is read again just before SIGTERM. A lock that has gone is a success; one that is
// unreadable or names another owner stops the release and stays as it is. The holder would die of
// any SIGTERM, so ending by SIGINT proves that none was sent. The last row writes the same instant
// with +00:00 in place of Z and is still refused, since the start time is compared as text.
INSTANTIATE_TEST_SUITE_P(
    BeforeSigterm, ForceReleaseLock,
    ::testing::Values(
        ReleaseCase{.name = "file_gone",
                    .kind = Kind::kept_plain,
                    .before_term = remove_file(),
                    .file = After::absent,
                    .ended_by = SIGINT},
        ReleaseCase{.name = "unreadable",
                    .kind = Kind::kept_plain,
                    .before_term = make_directory(),
                    .error = "Lock file became unreadable before termination: Is a directory (os error 21)",
                    .file = After::changed,
                    .ended_by = SIGINT},
        ReleaseCase{
            .name = "not_utf8",
            .kind = Kind::kept_plain,
            .before_term = write_text(not_utf8),
            .error = "Lock file became unreadable before termination: stream did not contain valid UTF-8",
            .file = After::changed,
            .ended_by = SIGINT},
        ReleaseCase{
            .name = "unparsable",
            .kind = Kind::kept_plain,
            .before_term = write_text(R"({"pid":1})"),
            .error = "Lock file became unreadable before termination: missing field `startedAt` at line 1 "
                     "column 10",
            .file = After::changed,
            .ended_by = SIGINT},
        ReleaseCase{.name = "other_pid",
                    .kind = Kind::kept_plain,
                    .before_term = rewrite(1, started),
                    .error = changed_before,
                    .file = After::changed,
                    .ended_by = SIGINT},
        ReleaseCase{.name = "same_instant_other_text",
                    .kind = Kind::kept_plain,
                    .before_term = rewrite(0, "2024-05-01T10:00:00+00:00"),
                    .error = changed_before,
                    .file = After::changed,
                    .ended_by = SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

// The holder dies of SIGTERM and is reaped at once, so the release sees it go and removes the
// lock, which a plain sleep would not do itself. ended_by is left at 0 because these rows have no
// kept holder to ask.
INSTANTIATE_TEST_SUITE_P(
    Waiting, ForceReleaseLock,
    ::testing::Values(ReleaseCase{.name = "holder_ends", .kind = Kind::dies_on_term},
                      ReleaseCase{.name = "holder_ends_unchanged_extra_key",
                                  .kind = Kind::dies_on_term,
                                  .before_term =
                                      [](const fs::path& lock, std::uint32_t pid) {
                                        // Another key order and an extra key change the bytes but
                                        // not the pid or the start time. The release must go on,
                                        // which shows that it compares parsed values.
                                        write_file(lock, fmt::format(R"({{"source":"cli","pid":{},"x":1,)"
                                                                     R"("startedAt":"{}"}})",
                                                                     pid, started));
                                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// The holder outlives SIGTERM, so the file is read once more before SIGKILL. Here a file that
// cannot be read, such as one that is not UTF-8, no longer stops the release: it skips SIGKILL and
// removes the file. That is why a directory ends in a failed removal. Text that can be read but
// not parsed, or that names another start time, is still an error and stays. Only the first row,
// with an unchanged lock, ends by SIGKILL.
INSTANTIATE_TEST_SUITE_P(
    BeforeSigkill, ForceReleaseLock,
    ::testing::Values(ReleaseCase{.name = "sigkill_sent", .kind = Kind::keeps_on_term, .ended_by = SIGKILL},
                      ReleaseCase{.name = "file_gone",
                                  .kind = Kind::keeps_on_term,
                                  .before_kill = remove_file(),
                                  .ended_by = SIGINT},
                      ReleaseCase{.name = "unreadable",
                                  .kind = Kind::keeps_on_term,
                                  .before_kill = write_text(not_utf8),
                                  .ended_by = SIGINT},
                      ReleaseCase{
                          .name = "unparsable",
                          .kind = Kind::keeps_on_term,
                          .before_kill = write_text("{\"pid\": 1,"),
                          .error = "Lock file became unreadable mid-release: EOF while parsing an object at "
                                   "line 1 column 11",
                          .file = After::changed,
                          .ended_by = SIGINT},
                      ReleaseCase{.name = "other_started_at",
                                  .kind = Kind::keeps_on_term,
                                  .before_kill = rewrite(0, "2024-05-01T10:00:01Z"),
                                  .error = changed_during,
                                  .file = After::changed,
                                  .ended_by = SIGINT},
                      ReleaseCase{.name = "removal_fails",
                                  .kind = Kind::keeps_on_term,
                                  .before_kill = make_directory(),
                                  .error = "Failed to remove lock file: Is a directory (os error 21)",
                                  .file = After::changed,
                                  .ended_by = SIGINT}),
    [](const auto& info) { return std::string(info.param.name); });

// The node program removes its own lock when SIGTERM ends it: no SIGKILL, success.
TEST_F(LockFileTest, NodeThatRemovesItsOwnLock) {
  // Has to come before the holder, because a process gets its environment when it starts.
  ScopedEnv record{{"FAKE_NODE_RECORD", (*this / "record.jsonl").native()},
                   {"FAKE_NODE_SCENARIO", std::nullopt},
                   {"KELVORANE_PASSPHRASE_FROM_STDIN", std::nullopt},
                   {"KELVORANE_LAUNCH_SOURCE", std::nullopt}};
  // The holder must be one that is reaped when it ends. Kept as a zombie, it would still answer
  // signal 0 and look alive to the release after SIGTERM.
  ReapedHolder node(
      {KEL_NODE_EXECUTABLE, std::string(KEL_TESTS_DIR) + "/fake-node/package/dist/index.js", "start"});
  // Both conditions are needed: the lock must name this process, and its SIGTERM handler must be
  // in place. A signal sent before that would end the program without its own clean-up and leave
  // nothing to test.
  ASSERT_TRUE(eventually([&] {
    const auto read = read_lock_file();
    return read && read->pid == node.pid() && handles_signal(static_cast<pid_t>(node.pid()), SIGTERM);
  }));
  EXPECT_EQ((*check_external_lock())["source"], "cli");

  const auto answer = force_release_lock();
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The program and the release may both try to remove the file, so finding it already gone must
  // not be an error.
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(eventually([&] { return node.ended(); }));
  const std::string records = read_file(*this / "record.jsonl").value_or("");
  // The program notes the signal it handled. This shows that it shut down by itself after SIGTERM,
  // which a SIGKILL would not have allowed.
  EXPECT_NE(records.find(R"("signal":"SIGTERM")"), std::string::npos) << records;
}

// ---- holders of another user (the code runs as an unprivileged user id) ----

constexpr const char* holder_variable = "KEL_TEST_LOCK_HOLDER";

// Changing the user needs root, and the other user must be able to execute the test binary,
// because the test starts it again under that user.
bool can_switch_user() {
  return ::geteuid() == 0 && test::others_can_run_this_binary();
}

// A data directory that an unprivileged user may read but not change.
struct SharedRoot {
  SharedRoot() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "kel");
    fs::create_directories(root / "scratch");
    // Others need read and search permission on the top directory, or the other user could not
    // reach anything below it. Write permission is left out on purpose, since the tests rely on
    // changes being refused.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    // The one place where the other user may write; the captured standard error goes there.
    fs::permissions(root / "scratch", fs::perms::all);
  }
  // The second run is a new process and shares no variables with the first, so the paths and the
  // holder's id are handed over through the environment.
  std::map<std::string, std::optional<std::string>> env(std::uint32_t holder) const {
    return {{"HOME", (root / "home").native()},
            {"KELVORANE_HOME", (root / "kel").native()},
            {holder_variable, std::to_string(holder)},
            {"KEL_TEST_SCRATCH", (root / "scratch").native()}};
  }
  TempDir root;
};

// Runs the current test again as user and group 65534. Clearing the supplementary groups matters,
// since one kept from root could still grant access. The last argument ends setpriv's own options,
// so what follows is taken as the command.
bool rerun_unprivileged(const SharedRoot& shared, std::uint32_t holder) {
  return test::rerun_current_test(test::Rerun{
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, shared.env(holder)});
}

// May be called only in the second run, where SharedRoot::env has set the variable; otherwise
// getenv gives a null pointer, which cannot be made into a string.
std::uint32_t holder_from_env() {
  return static_cast<std::uint32_t>(std::stoul(std::getenv(holder_variable)));
}

// The body runs twice. The first run, as root, prepares the directory and the holder, starts the
// test again as the other user and then looks at what is left; the second run skips that block and
// makes the calls under test.
TEST(LockOtherUser, HolderCountsAsAliveAndRefusesSigterm) {
  if (!test::in_rerun_child()) {
    if (!can_switch_user()) GTEST_SKIP() << "needs root and a test binary that others may run";
    SharedRoot shared;
    KeptHolder holder(sleeper());
    write_file(shared.root / "kel/node.lock", lock_json(holder.pid(), started, "ui"));
    rerun_unprivileged(shared, holder.pid());
    EXPECT_TRUE(fs::exists(shared.root / "kel/node.lock"));
    EXPECT_EQ(holder.end_with(SIGINT), SIGINT);  // no signal of the child reached it
    return;
  }
  // Root may signal any process, so as root the refusals expected below would not happen.
  ASSERT_NE(::geteuid(), 0u);
  const std::uint32_t pid = holder_from_env();
  // Establishes the situation first: signal 0 fails with EPERM, which says that the process exists
  // but may not be signalled. errno has to be read before another call can change it.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
  ASSERT_EQ(errno, EPERM);
  // Only a missing process counts as dead. Taking EPERM for dead would let the release delete the
  // lock of a node that is still running.
  EXPECT_TRUE(lock_holder_alive(pid));
  EXPECT_EQ((*check_external_lock())["isAlive"], true);
  const auto foreign = read_external_lock(std::nullopt);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->pid, pid);
  // The holder counts as alive and the lock is unchanged, so the release gets as far as SIGTERM.
  // The refusal ends it there, before the removal, which is why the first run still finds the
  // file.
  const auto answer = force_release_lock();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            fmt::format("Failed to terminate PID {}: Operation not permitted (os error 1)", pid));
}

// A holder that our user may signal until SIGTERM reaches it, and then becomes another user.
TEST(LockOtherUser, SigkillRefused) {
  if (!test::in_rerun_child()) {
    if (!can_switch_user()) GTEST_SKIP() << "needs root and a test binary that others may run";
    SharedRoot shared;
    // Real user id 65534 (so that user may signal it), effective root (so it may change user).
    // It writes its lock once its handler is in place (Node.js has one of its own before).
    const fs::path path = shared.root / "kel/node.lock";
    // The script run by the holder takes the path from this variable, so it must be set before the
    // holder starts.
    ScopedEnv lock_path{{"KEL_TEST_LOCK_PATH", path.native()}};
    KeptHolder holder({"/usr/bin/setpriv", "--ruid=65534", "--", KEL_NODE_EXECUTABLE, "-e",
                       "process.on('SIGTERM', () => process.setuid(54322));"
                       "require('fs').writeFileSync(process.env.KEL_TEST_LOCK_PATH, JSON.stringify("
                       "{pid: process.pid, startedAt: '2024-05-01T10:00:00Z', source: 'cli'}));"
                       "setInterval(() => {}, 1 << 30);"});
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));
    // setpriv replaces itself with Node instead of starting a child, so the id that the script
    // writes is the one we hold.
    ASSERT_EQ(parse_lock_file(read_file(path).value_or(""))->pid, holder.pid());
    rerun_unprivileged(shared, holder.pid());
    EXPECT_TRUE(fs::exists(shared.root / "kel/node.lock"));
    // The holder survived SIGTERM by handling it and was never hit by SIGKILL. The script has no
    // handler for SIGINT, so the default action ends it.
    EXPECT_EQ(holder.end_with(SIGINT), SIGINT);
    return;
  }
  const std::uint32_t pid = holder_from_env();
  ReleaseHooks hooks;
  // Only once the holder has become the other user is SIGKILL refused.
  hooks.before_kill_check = [&] {
    // The script changes its user only after SIGTERM has arrived, at a time of its own. Without
    // this wait SIGKILL could come first and still be allowed. A failed assertion here leaves only
    // the lambda, and the release goes on.
    ASSERT_TRUE(eventually([&] { return real_uid_of(static_cast<pid_t>(pid)) == "54322"; }));
  };
  const auto answer = force_release_lock(hooks);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(),
            fmt::format("Failed to SIGKILL PID {}: Operation not permitted (os error 1)", pid));
}

// The data directory belongs to another user: the file cannot be removed.
TEST(LockOtherUser, RemovalRefused) {
  if (!test::in_rerun_child()) {
    if (!can_switch_user()) GTEST_SKIP() << "needs root and a test binary that others may run";
    SharedRoot shared;
    // A pid of 0 has no live holder, so the release goes straight to removing the file and no
    // signal can fail before that.
    write_file(shared.root / "kel/node.lock", lock_json(0));
    rerun_unprivileged(shared, 0);
    EXPECT_TRUE(fs::exists(shared.root / "kel/node.lock"));
    return;
  }
  const auto path = lock_file_path();
  const auto answer = force_release_lock();
  ASSERT_FALSE(answer.has_value());
  // Deleting needs write permission on the directory, not on the file. The directory belongs to
  // root, so the other user gets error 13.
  EXPECT_EQ(answer.error(), "Failed to remove lock file: Permission denied (os error 13)");

  // The clean-up ignores the failure and still writes its diagnostic.
  StderrCapture capture(fs::path(std::getenv("KEL_TEST_SCRATCH")) / "stderr.txt");
  // The id given matches the 0 in the lock, so the clean-up takes it as ours and does try the
  // removal.
  cleanup_lock_if_ours(0u);
  EXPECT_EQ(capture.text(), fmt::format("[kelvorane-node-ui] released lock at {}\n", path.native()));
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace kel
