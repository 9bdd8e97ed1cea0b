// The lock file reader on any bytes: it never crashes, what it accepts is a JSON object that a
// lenient reader also accepts with the same three values, and a lock written back from the
// record reads the same again.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/lock_file.h"

// This program only parses: the data directory and the process calls that lock_file.cpp also
// uses are never reached from here.
namespace kel {
std::filesystem::path kelvorane_home() {
  std::abort();
}
bool process_alive(std::uint32_t) {
  std::abort();
}
std::expected<void, std::string> send_signal(std::uint32_t, int) {
  std::abort();
}
}  // namespace kel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lock = kel::parse_lock_file(input);
  if (!lock) {
    if (lock.error().empty()) std::abort();
    return 0;
  }
  const auto lenient = nlohmann::json::parse(input, nullptr, false);
  if (lenient.is_discarded() || !lenient.is_object()) std::abort();
  if (lenient["pid"] != lock->pid || lenient["startedAt"] != lock->started_at ||
      lenient["source"] != lock->source)
    std::abort();

  const std::string written =
      nlohmann::json{{"pid", lock->pid}, {"startedAt", lock->started_at}, {"source", lock->source}}.dump();
  const auto again = kel::parse_lock_file(written);
  if (!again || again->pid != lock->pid || again->started_at != lock->started_at ||
      again->source != lock->source)
    std::abort();
  return 0;
}
