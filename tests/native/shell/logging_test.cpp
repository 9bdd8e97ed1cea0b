// The logging plug-in: each record once to standard output and once to the log file, GLib's
// records included, every level.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/app_config.h"
#include "platform/log.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  // A missing or empty file inserts nothing, so the result is an empty string and the counts below
  // report 0.
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(LoggingPlugin, WritesEveryRecordOnceToStdoutAndTheLogFile) {
  char home[] = "/tmp/kel-logging-test-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  const std::filesystem::path root = home;
  // Set before the plug-in's setup, because the log file is expected below this folder, under the
  // identifier and "logs".
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  static const std::uint8_t icon[4096] = {};
  auto context = build_app_context(AssetTable{}, std::span<const std::uint8_t, 4096>(icon));
  ASSERT_TRUE(context.has_value());

  // Standard output goes to a file for the length of the test.
  std::fflush(stdout);
  // Keeps the original output reachable, since dup2 closes the descriptor it replaces. The flush
  // before it keeps earlier buffered text out of the capture.
  const int saved_stdout = dup(STDOUT_FILENO);
  const int captured = open((root / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(dup2(captured, STDOUT_FILENO), 0);

  const auto plugin = logging_plugin();
  ASSERT_TRUE(plugin.setup);
  const auto done = plugin.setup(*context);
  log::warn(log::commands_target, "settings file unreadable: {}", 7);
  log::write(log::Level::debug, "some.target", "a debug record");
  g_warning("a warning from GLib %d", 42);
  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "a message from GTK");
  // Both buffers are emptied while the capture is still in place; text flushed after the dup2
  // below would go to the real output and be missing from the file.
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  close(captured);
  // Checked only now because an ASSERT returns at once: any earlier, it would leave standard
  // output redirected and its own message in the captured file.
  ASSERT_TRUE(done.has_value()) << done.error();

  const auto file = read_file(root / "data" / context->package.identifier / "logs" / "kelvorane-node-ui.log");
  const auto out = read_file(root / "stdout");
  // A count of 0 means a record was lost and 2 that it was written twice, so each output must show
  // exactly 1.
  for (const auto* text : {&file, &out}) {
    EXPECT_EQ(count(*text, "settings file unreadable: 7"), 1u) << *text;
    EXPECT_EQ(count(*text, "[kelvorane_node_ui_lib::commands] [warning]"), 1u) << *text;
    EXPECT_EQ(count(*text, "a debug record"), 1u) << *text;
    EXPECT_EQ(count(*text, "a warning from GLib 42"), 1u) << *text;
    EXPECT_EQ(count(*text, "a message from GTK"), 1u) << *text;
    // GLib's message level has no counterpart in spdlog and is written as info.
    EXPECT_EQ(count(*text, "[Gtk] [info]"), 1u) << *text;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kel::shell
