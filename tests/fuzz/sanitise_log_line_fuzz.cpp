// sanitise_log_line on any decoded line: a known level, a bounded message, valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/node_output.h"
#include "platform/text.h"

// Decodes the fuzz bytes to UTF-8 first, since the function under test takes decoded text, then
// aborts on the first broken promise about the answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line = kel::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto out = kel::sanitise_log_line(line, "stdout");
  static constexpr std::string_view levels[] = {"stdout", "error", "warn", "info", "debug", "trace", "fatal"};
  bool known = false;
  for (const auto level : levels) known = known || out.level == level;
  if (!known) std::abort();
  // The 12 is the length of " [truncated]": a cut message may reach 2060 bytes, and past 2048 it
  // must carry that ending.
  if (out.message.size() > 2048 + 12) std::abort();
  if (out.message.size() > 2048 && !out.message.ends_with(" [truncated]")) std::abort();
  if (!kel::is_valid_utf8(out.message)) std::abort();
  if (out.message.find('\x1b') != std::string::npos) std::abort();
  return 0;
}
