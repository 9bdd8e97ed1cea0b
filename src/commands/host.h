// What the command layer sees of the application shell: nothing but these two services.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kel {

struct Host {
  // Sends a named event with its JSON payload (keys in the order written) to every listener of the page. Callable from
  // any thread; it never blocks, and events arrive in the order they were emitted.
  std::function<void(std::string_view event, nlohmann::ordered_json payload)> emit;
  // The shell's per-application data folder (not created here), or the reason it can't be named.
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
};

}  // namespace kel

namespace kel {

// What a command body answers: the value resolves the page's call, the text rejects it.
// Records are ordered_json so that their keys reach the page in the order they are written.
using CommandAnswer = std::expected<nlohmann::ordered_json, std::string>;

}  // namespace kel

namespace kel {

// Sends an event to the page when the host has a way to; a failure to reach the page is never
// a failure of the work that reports it.
inline void emit_event(const Host& host, std::string_view event, nlohmann::ordered_json payload) {
  if (!host.emit) return;
  try {
    host.emit(event, std::move(payload));
  } catch (...) {
  }
}

}  // namespace kel
