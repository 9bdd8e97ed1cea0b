// The announcement parser on any line: an accepted line holds the marker and this nonce, and
// a well-formed announcement built from the input is always accepted.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/node_output.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view nonce = "0123456789abcdef0123456789abcdef";
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string line = kel::utf8_lossy(raw);
  if (kel::parse_self_update_cue_with_nonce(line, nonce)) {
    if (line.find("[SELF_UPDATE_RESTART]") == std::string::npos) std::abort();
    if (line.find(std::string("nonce=") + std::string(nonce)) == std::string::npos) std::abort();
  }
  (void)kel::parse_self_update_cue_with_nonce(raw, nonce);
  if (kel::parse_self_update_cue_with_nonce(line, "")) std::abort();
  // Whatever precedes the marker is ignored.
  const std::string prefix = line.substr(0, line.find("[SELF_UPDATE_RESTART]"));
  const std::string valid =
      prefix + "[SELF_UPDATE_RESTART] nonce=" + std::string(nonce) + " v1.22.333 pid=4321";
  if (!kel::parse_self_update_cue_with_nonce(valid, nonce)) std::abort();
  return 0;
}
