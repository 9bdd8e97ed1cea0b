/*
 * Reads the small JSON record that a node process leaves about itself, judges whether that process
 * still runs, and on request ends it and removes the record. Text goes through one path: bytes,
 * UTF-8 check, strict JSON parse, then a LockFile that the queries turn into an answer for the
 * page. Nothing is cached, so two calls may see different contents. For that reason
 * force_release_lock keeps the pid and startedAt it first read and compares them with a new
 * reading before it signals.
 */
#include "commands/lock_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>
#include <thread>

#include "commands/paths.h"
#include "platform/diag.h"
#include "platform/fd.h"
#include "platform/strict_json.h"
#include "platform/text.h"

namespace kel {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Kind = LockReadError::Kind;

// The whole file as UTF-8 text. ENOENT, from the open or from a read, is "missing".
std::expected<std::string, LockReadError> read_text(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor out of programs started while the file is open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Copied at once, because errno may be overwritten by a later call and is needed twice below:
    // for the kind and for the text.
    const int err = errno;
    return std::unexpected(
        LockReadError{err == ENOENT ? Kind::missing : Kind::unreadable, os_error_text(err)});
  }
  auto bytes = read_all(fd.get());
  if (!bytes) {
    return std::unexpected(LockReadError{bytes.error() == ENOENT ? Kind::missing : Kind::unreadable,
                                         os_error_text(bytes.error())});
  }
  // Tested before the parse, so that bytes that are not UTF-8 are reported as an unreadable file
  // and not as a corrupt one.
  if (!is_valid_utf8(*bytes)) {
    return std::unexpected(LockReadError{Kind::unreadable, "stream did not contain valid UTF-8"});
  }
  return std::move(*bytes);
}

// The metadata of the path (links followed); the error is an errno value.
std::expected<void, int> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return {};
}

// Accepts 0 to 4294967295. The unsigned test comes first because the library's is_number_integer
// is also true for unsigned values. 4294967296 and -1 are integers out of range, so they fall
// through to the "invalid value" text at the end; 1.5 or "7" get the type error instead.
std::expected<std::uint32_t, std::string> as_u32(const json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    }
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() == 0) return 0u;  // "-0" is an integer too
  } else {
    return std::unexpected(strict_json::invalid_type(value, "u32"));
  }
  return std::unexpected(fmt::format("invalid value: {}, expected u32", strict_json::describe(value)));
}

std::expected<std::string, std::string> as_text(const json& value) {
  if (!value.is_string()) return std::unexpected(strict_json::invalid_type(value, "a string"));
  return value.get<std::string>();
}

template <typename T>
json value_or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// An instant as whole seconds since the Unix epoch and the nanoseconds within that second:
// the years 0000 to 9999 that RFC 3339 allows do not all fit a nanosecond count of 64 bits.
struct Instant {
  // Negative before 1970; the nanoseconds still count forward from it.
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 0 ..< 1e9
};

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), T and Z in either case.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  // The cursor shared by both lambdas below. They move it only on success, so a failed `literal`
  // can be followed by another attempt at the same place, as the offset step does.
  std::size_t pos = 0;
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
  };
  // Consumes one character if it is in the given set; "Tt" means T or t, not the two in sequence.
  auto literal = [&](std::string_view accepted) {
    if (pos >= text.size() || accepted.find(text[pos]) == std::string_view::npos) return false;
    ++pos;
    return true;
  };

  const auto year = digits(4);
  if (!year || !literal("-")) return std::nullopt;
  const auto month = digits(2);
  if (!month || !literal("-")) return std::nullopt;
  const auto day = digits(2);
  if (!day || !literal("Tt")) return std::nullopt;
  const auto hour = digits(2);
  if (!hour || !literal(":")) return std::nullopt;
  const auto minute = digits(2);
  if (!minute || !literal(":")) return std::nullopt;
  const auto second = digits(2);
  if (!second) return std::nullopt;

  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // The weight of the next digit. For ".25" the sum is 2 * 100,000,000 + 5 * 10,000,000 =
    // 250,000,000 ns; after nine digits the weight has become 0.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    // A point with no digit after it is not a fraction.
    if (pos == first) return std::nullopt;
  }

  int offset_minutes = 0;
  // Z leaves the offset at 0. Otherwise a signed offset is required, since a time without one
  // names no definite instant.
  if (!literal("Zz")) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto off_hour = digits(2);
    if (!off_hour || !literal(":")) return std::nullopt;
    const auto off_minute = digits(2);
    if (!off_minute || *off_hour > 23 || *off_minute > 59) return std::nullopt;
    // The sign applies to hours and minutes together: "-05:30" gives -330.
    offset_minutes = sign * (*off_hour * 60 + *off_minute);
  }
  if (pos != text.size()) return std::nullopt;

  // The digits have so far been checked only for their shape. ok() rejects dates such as 30
  // February, and must do so before the conversion to days below.
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // A leap second (60) is accepted and counts as the first second of the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 0 + 3600 - 3600 = 0.
  // `days` has 64 bits, so the product cannot overflow for four-digit years.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return Instant{seconds, nanos};
}

std::string source_word(const std::string& source) {
  if (source == "ui" || source == "cli") return source;
  return "unknown";
}

// Names the holder from the first reading, which is the one the user asked to end, not the one
// found since.
std::string changed_text(std::string_view when, std::uint32_t pid, const std::string& started_at) {
  return fmt::format(
      "Lock file changed {} (PID {} / startedAt {} no longer the owner); aborting to avoid killing an "
      "unrelated "
      "process.",
      when, pid, started_at);
}

}  // namespace

std::filesystem::path lock_file_path() {
  return kelvorane_home() / "node.lock";
}

// Walks the members in the order of the text, which keeps repeated keys visible and lets an error
// carry the position of the member that caused it. The first problem found ends the parse, and no
// partly filled record is returned.
std::expected<LockFile, std::string> parse_lock_file(std::string_view text) {
  using strict_json::Problem;
  auto doc = strict_json::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  if (!doc->is_object) {
    return std::unexpected(Problem{strict_json::invalid_type(doc->value, "struct LockFile"),
                                   strict_json::position_at(text, doc->end)}
                               .text());
  }
  LockFile lock;
  // Separate flags are needed because 0 and an empty text are acceptable values and cannot mark a
  // key as absent.
  bool seen_pid = false, seen_started = false, seen_source = false;
  for (const auto& member : doc->members) {
    bool* seen = nullptr;
    // Starts out as success and becomes an error only when a conversion fails.
    std::expected<void, std::string> stored;
    if (member.key == "pid") {
      seen = &seen_pid;
      // A second occurrence is not converted, so it is reported as a duplicate even if its value
      // also has the wrong type.
      if (!*seen) {
        auto pid = as_u32(member.value);
        if (pid)
          lock.pid = *pid;
        else
          stored = std::unexpected(std::move(pid.error()));
      }
    } else if (member.key == "startedAt" || member.key == "source") {
      const bool started = member.key == "startedAt";
      seen = started ? &seen_started : &seen_source;
      if (!*seen) {
        auto value = as_text(member.value);
        if (value)
          (started ? lock.started_at : lock.source) = std::move(*value);
        else
          stored = std::unexpected(std::move(value.error()));
      }
    } else {
      continue;  // other keys are the node program's business
    }
    const auto at = strict_json::position_at(text, member.end);
    if (*seen) return std::unexpected(Problem{strict_json::duplicate_field(member.key), at}.text());
    if (!stored) return std::unexpected(Problem{std::move(stored.error()), at}.text());
    *seen = true;
  }
  const auto end = strict_json::position_at(text, doc->end);
  // Checked in a fixed order: {"pid":7} lacks two keys, and the error names startedAt.
  if (!seen_pid) return std::unexpected(Problem{strict_json::missing_field("pid"), end}.text());
  if (!seen_started) return std::unexpected(Problem{strict_json::missing_field("startedAt"), end}.text());
  if (!seen_source) return std::unexpected(Problem{strict_json::missing_field("source"), end}.text());
  return lock;
}

std::expected<LockFile, LockReadError> read_lock_file() {
  const auto path = lock_file_path();
  // The file may still vanish between this test and the open; read_text then reports "missing" as
  // well, so callers see one kind for both moments.
  if (auto meta = metadata(path); !meta) {
    const int err = meta.error();
    return std::unexpected(
        LockReadError{err == ENOENT ? Kind::missing : Kind::unreadable, os_error_text(err)});
  }
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto lock = parse_lock_file(*text);
  if (!lock) return std::unexpected(LockReadError{Kind::corrupt, std::move(lock.error())});
  return std::move(*lock);
}

bool lock_holder_alive(std::uint32_t pid) {
  return process_alive(pid);
}

// The keys here are in camel case, whereas the ExternalNodeInfo record below writes started_at.
// The two spellings are separate contracts with the page.
nlohmann::ordered_json to_json(const ExternalLockInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["pid"] = info.pid;
  out["source"] = info.source;
  out["startedAt"] = info.started_at;
  out["ageSeconds"] = info.age_seconds;
  out["isAlive"] = info.is_alive;
  return out;
}

nlohmann::ordered_json to_json(const ExternalNodeInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["external"] = info.external;
  // Absent values are written as null, so the record has the same four keys whether or not there
  // is a holder.
  out["pid"] = value_or_null(info.pid);
  out["source"] = value_or_null(info.source);
  out["started_at"] = value_or_null(info.started_at);
  return out;
}

// Subtracts seconds and nanoseconds separately, then borrows. From 10.8 s to 13.2 s the seconds
// give 3 and the nanoseconds -600,000,000, so the age is 2.
std::uint64_t lock_age_seconds(std::string_view started_at, std::chrono::system_clock::time_point now) {
  const auto started = parse_rfc3339(started_at);
  if (!started) return 0;
  // floor, unlike a plain cast, rounds towards the past before 1970 too, which keeps the remainder
  // below from being negative.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  std::int64_t seconds = now_seconds.time_since_epoch().count() - started->seconds;
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_seconds).count() - started->nanos;
  if (nanos < 0) seconds -= 1;  // rounded down to whole seconds
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<ExternalNodeInfo> read_external_lock(std::optional<std::uint32_t> own_child_pid) {
  auto lock = read_lock_file();
  // Every read failure, a corrupt file included, counts as no foreign holder here; the kind of
  // error is dropped.
  if (!lock || lock->pid == 0 || !lock_holder_alive(lock->pid)) return std::nullopt;
  if (own_child_pid && *own_child_pid == lock->pid) return std::nullopt;
  return ExternalNodeInfo{.external = true,
                          .pid = lock->pid,
                          .source = std::move(lock->source),
                          .started_at = std::move(lock->started_at)};
}

void cleanup_lock_if_ours(std::optional<std::uint32_t> pid) {
  if (!pid) return;
  const auto lock = read_lock_file();
  // The file is read again at this point, so a lock that another node has written since stays in
  // place. One that cannot be read or parsed is left alone too.
  if (!lock || lock->pid != *pid) return;
  const auto path = lock_file_path();
  (void)::unlink(path.c_str());
  diag("[kelvorane-node-ui] released lock at {}", utf8_lossy(path.native()));
}

CommandAnswer check_external_lock() {
  const auto lock = read_lock_file();
  // Null covers a missing, an unreadable and a corrupt file alike; the page cannot tell them apart
  // from this answer.
  if (!lock) return nullptr;
  // Our own child is not filtered out here, unlike in external_node_info, and a dead holder is
  // still described, with is_alive false.
  ExternalLockInfo info{.pid = lock->pid,
                        .source = source_word(lock->source),
                        .started_at = lock->started_at,
                        .age_seconds = lock_age_seconds(lock->started_at, std::chrono::system_clock::now()),
                        .is_alive = lock->pid != 0 && lock_holder_alive(lock->pid)};
  return to_json(info);
}

CommandAnswer external_node_info(const SharedNodeProcess& state) {
  std::optional<std::uint32_t> own;
  {
    // The inner block ends the hold on the state before the file is read and the process tested,
    // so slow disk access does not keep other users of the state waiting.
    auto held = state->lock();
    // An id that is not positive is no usable process id, and the cast would turn a negative one
    // into a large number.
    if (held->child && held->child->pid() > 0) own = static_cast<std::uint32_t>(held->child->pid());
  }
  if (auto holder = read_external_lock(own)) return to_json(*holder);
  // The default record: external false and three nulls.
  return to_json(ExternalNodeInfo{});
}

CommandAnswer force_release_lock(const ReleaseHooks& hooks) {
  const auto path = lock_file_path();
  if (!metadata(path)) return nullptr;  // nothing to release

  // Reading and parsing are done apart instead of through read_lock_file, so that each stage can
  // answer with its own error text.
  auto first_text = read_text(path);
  if (!first_text)
    return std::unexpected(fmt::format("Failed to read lock file: {}", first_text.error().text));
  auto first = parse_lock_file(*first_text);
  if (!first) return std::unexpected(fmt::format("Lock file is corrupt: {}", first.error()));
  // These two values together identify the holder for the rest of the call. The pid alone would
  // not do, as the system hands ids out again after a process ends.
  const std::uint32_t pid = first->pid;
  const std::string started_at = first->started_at;

  // Holder 0, a holder that has gone, and an id the signal call would read as a group or as
  // every process (2^31 and up) are never signalled: the file is just removed.
  if (pid != 0 && lock_holder_alive(pid)) {
    if (hooks.before_term_check) hooks.before_term_check();
    auto text = read_text(path);
    if (!text) {
      // The file went away by itself in the meantime, so there is nothing left to remove and no
      // signal is sent.
      if (text.error().kind == Kind::missing) return nullptr;
      return std::unexpected(
          fmt::format("Lock file became unreadable before termination: {}", text.error().text));
    }
    auto again = parse_lock_file(*text);
    if (!again)
      return std::unexpected(
          fmt::format("Lock file became unreadable before termination: {}", again.error()));
    // A new node that happens to have the same pid is still told apart by its startedAt.
    if (again->pid != pid || again->started_at != started_at) {
      return std::unexpected(changed_text("before termination", pid, started_at));
    }
    if (auto sent = send_signal(pid, SIGTERM); !sent) {
      return std::unexpected(fmt::format("Failed to terminate PID {}: {}", pid, sent.error()));
    }

    // This worker sleeps through the waits; it holds no lock of the application meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Sleeps before the first test, so the holder has at least 250 ms to react. The deadline is
    // looked at after a sleep, so the wait can run slightly past 5 s.
    do {
      std::this_thread::sleep_for(250ms);
    } while (lock_holder_alive(pid) && std::chrono::steady_clock::now() < deadline);

    // The loop ends either because the holder has gone or because time ran out; this fresh test
    // decides which.
    if (lock_holder_alive(pid)) {
      if (hooks.before_kill_check) hooks.before_kill_check();
      auto later = read_text(path);
      if (later) {
        auto parsed = parse_lock_file(*later);
        if (!parsed)
          return std::unexpected(fmt::format("Lock file became unreadable mid-release: {}", parsed.error()));
        if (parsed->pid != pid || parsed->started_at != started_at) {
          return std::unexpected(changed_text("during termination", pid, started_at));
        }
        // Nothing waits for the process after this signal; the removal below follows at once.
        if (auto sent = send_signal(pid, SIGKILL); !sent) {
          return std::unexpected(fmt::format("Failed to SIGKILL PID {}: {}", pid, sent.error()));
        }
      }
      // A file that cannot be read now, or has gone, is no owner's any more: removed unsignalled.
    }
  }

  // ENOENT is success: the holder may have removed its own file while it was shutting down.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("Failed to remove lock file: {}", os_error_text(errno)));
  }
  return nullptr;
}

}  // namespace kel
