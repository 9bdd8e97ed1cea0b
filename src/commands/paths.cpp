#include "commands/paths.h"

#include <kelvorane/build_settings.h>

#include "platform/text.h"

namespace kel {

std::string read_coordinator_url() {
  if (const auto value = env_utf8("COORDINATOR_URL")) {
    const auto trimmed = trim_unicode(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(settings::default_coordinator_url);
}

}  // namespace kel
