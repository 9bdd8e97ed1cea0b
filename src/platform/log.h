// The logging facade. Records go to whatever sinks the logging plug-in installed on the
// default logger (standard output and the log file); before it runs they go to spdlog's default.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace kel::log {

enum class Level { trace, debug, info, warn, error };

// The target of the application's own command records.
inline constexpr std::string_view commands_target = "kelvorane_node_ui_lib::commands";

void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kel::log
