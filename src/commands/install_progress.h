// The "install-progress" event: one phase of the node package install reported to the page.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "commands/host.h"

namespace kel {

struct InstallProgress {
  std::string phase;
  std::string message;
};

// Where the install steps report their phases; the command sends them to the page, tests
// collect them.
using InstallProgressSink = std::function<void(const InstallProgress&)>;

inline nlohmann::ordered_json install_progress_payload(const InstallProgress& p) {
  return nlohmann::ordered_json{{"phase", p.phase}, {"message", p.message}};
}

// Sends the phase as "install-progress". Emitting never fails the install.
inline void emit_install_progress(const Host& host, const InstallProgress& p) {
  emit_event(host, "install-progress", install_progress_payload(p));
}

}  // namespace kel
