/*
 * Sends log records to standard output and a rotating file, and routes GLib's records into the
 * same log. The set-up run makes the folder, builds one logger over both sinks, makes it spdlog's
 * default and installs the GLib writer last, so a failure earlier on leaves GLib's logging as it
 * was. The family gives the page no operations.
 */
#include <glib.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "platform/log.h"
#include "shell/data_dir.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

// spdlog counts only rotated files in the second number: three of them plus the live one, at 5 MiB
// each, come to about 20 MiB.
constexpr std::size_t log_file_limit = 5 * 1024 * 1024;
constexpr std::size_t log_files_kept = 3;

// The flags are a bit mask that may also carry the fatal bit, so each test masks instead of
// comparing, and the most severe match wins.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::info;
  return log::Level::debug;
}

// GLib's records (GTK's, WebKit's, GIO's ...) go to the same sinks, under their log domain.
// GLib's own switch for its debug output (G_MESSAGES_DEBUG) still applies.
GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "glib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    const auto text = [&] {
      const auto* value = static_cast<const char*>(fields[i].value);
      // A negative length marks NUL-terminated text; otherwise the length is the byte count and no
      // terminator may be assumed.
      return fields[i].length < 0 ? std::string_view(value) : std::string_view(value, fields[i].length);
    };
    if (key == "GLIB_DOMAIN" && fields[i].value != nullptr) domain = text();
    if (key == "MESSAGE" && fields[i].value != nullptr) message = text();
  }
  if (g_log_writer_default_would_drop(flags, std::string(domain).c_str())) return G_LOG_WRITER_HANDLED;
  log::write(level_of(flags), domain, message);
  return G_LOG_WRITER_HANDLED;
}

std::expected<void, std::string> set_up(const AppContext& context) {
  const auto dir = app_log_dir(context.package.identifier);
  if (!dir) return std::unexpected("the log folder could not be made: " + dir.error());
  try {
    auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (*dir / (context.package.project_name + ".log")).string(), log_file_limit, log_files_kept);
    auto logger =
        std::make_shared<spdlog::logger>(context.package.project_name, spdlog::sinks_init_list{out, file});
    logger->set_level(spdlog::level::trace);
    // Flushing at the lowest level writes each record out at once, so the last ones before a crash
    // are not left in a buffer.
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  } catch (const spdlog::spdlog_ex& e) {
    return std::unexpected(std::string("the log file could not be opened: ") + e.what());
  }
  // GLib takes a writer function once per process, so this set-up must not run twice.
  g_log_set_writer_func(write_glib_record, nullptr, nullptr);
  return {};
}

}  // namespace

Plugin logging_plugin() {
  return Plugin{"log", {}, set_up};
}

}  // namespace kel::shell
