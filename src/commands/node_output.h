// The node's output: the two reader threads of a start, the log buffer, the cleaning of log
// lines, the self-update announcement and the end-of-output handling; get_node_logs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/host.h"
#include "commands/paths.h"
#include "platform/fd.h"
#include "platform/guarded.h"

namespace kel {

struct NodeProcess;
struct NodeLaunch;

// Every line either stream of the node wrote since start-up, oldest first; never trimmed.
using LogBuffer = Guarded<std::vector<std::string>>;
using SharedLogBuffer = std::shared_ptr<LogBuffer>;

// The payload of "node-log".
struct LogLine {
  std::string timestamp;  // HH:MM:SS.mmm, UTC time of day
  std::string level;
  std::string message;
};

// {"timestamp", "level", "message"}
nlohmann::ordered_json to_json(const LogLine& line);

// Drops ESC "[" ... final-byte sequences whole, and the lone ESC of any other escape.
std::string strip_ansi(std::string_view text);

struct SanitisedLine {
  std::string level;
  std::string message;
};

// Strips colour codes and leading white space, recognises the node's "HH:MM:SS[.f] LEVEL"
// prefix, and cuts a message above 2048 bytes at a character boundary, adding " [truncated]".
// `line` must be valid UTF-8.
SanitisedLine sanitise_log_line(std::string_view line, std::string_view default_level);

// The current UTC time of day, HH:MM:SS.mmm; log_timestamp_at formats given epoch time.
std::string log_timestamp();
std::string log_timestamp_at(std::int64_t seconds, std::int64_t nanoseconds);

// True when `line` is "... [SELF_UPDATE_RESTART] nonce=<nonce> v<d>.<d>.<d> pid=<d>".
bool parse_self_update_cue_with_nonce(std::string_view line, std::string_view nonce);

// Splits a stream into lines through an 8192-byte buffer: at each line feed, with a carriage
// return before it removed; a last line without line feed counts; a line has any length.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line's raw bytes; none at the end of the stream; the errno value on a read error.
  std::optional<std::string> next(int& error);

 private:
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

// What the standard-output reader of one start holds.
struct StdoutReader {
  UniqueFd pipe;
  std::string nonce;
  std::shared_ptr<Guarded<NodeProcess>> state;
  std::uint64_t generation = 0;
  SharedLogBuffer logs;
  std::shared_ptr<const NodeLaunch> launch;  // events, and where a restart looks for the node
  std::optional<std::uint32_t> child_pid;    // for the lock clean-up when the state no longer holds it
};

// Each starts a dedicated thread that lives as long as its stream (and, for standard output,
// the end-of-output handling); neither is waited for.
void start_stdout_reader(StdoutReader reader);
void start_stderr_reader(UniqueFd pipe, SharedLogBuffer logs, Host host);

// The same readers, run on the calling thread until they end.
void run_stdout_reader(StdoutReader reader);
void run_stderr_reader(UniqueFd pipe, const SharedLogBuffer& logs, const Host& host);

// The end of the current child's standard output: takes the child out of the state, removes
// its lock, and after a valid announcement starts the node again or reports why it cannot.
void handle_node_eof(const StdoutReader& reader);

// A copy of the log buffer as a JSON array of texts, oldest first.
nlohmann::ordered_json get_node_logs(const std::shared_ptr<Guarded<NodeProcess>>& state);

}  // namespace kel
