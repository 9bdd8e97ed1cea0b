/*
 * Hands each record to a spdlog logger named after its target, cloned on first use from the
 * default logger and then cached under a mutex.
 */
#include "platform/log.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace kel::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// One logger per target, sharing the default logger's sinks, so the record names its target.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  const auto base = spdlog::default_logger();
  std::lock_guard lock(mutex);
  auto it = loggers.find(target);
  // Also replaces a cached clone once the default logger's sinks differ from its own, so records
  // follow newly installed sinks.
  if (it == loggers.end() || it->second->sinks() != base->sinks()) {
    auto logger = base->clone(std::string(target));
    // The clone would otherwise inherit the default logger's level; filtering is left to the
    // sinks.
    logger->set_level(spdlog::level::trace);
    it = loggers.insert_or_assign(std::string(target), std::move(logger)).first;
  }
  return it->second;
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  // The fixed "{}" keeps braces in the message from being read as format fields.
  logger_for(target)->log(to_spdlog(level), "{}", message);
}

}  // namespace kel::log
