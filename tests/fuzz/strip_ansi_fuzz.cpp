// strip_ansi on any bytes: never an ESC in the answer, never longer than the input, and valid
// UTF-8 stays valid UTF-8 (sequences end at an ASCII byte, so characters go whole).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/node_output.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = kel::strip_ansi(input);
  if (out.size() > input.size()) std::abort();
  if (out.find('\x1b') != std::string::npos) std::abort();
  if (kel::is_valid_utf8(input) && !kel::is_valid_utf8(out)) std::abort();
  if (kel::strip_ansi(out) != out) std::abort();
  return 0;
}
