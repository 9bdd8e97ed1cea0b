// The application: built from plug-ins, one managed state, a command handler and the
// application context; then it runs the GTK main loop until it exits.
#pragma once

#include <any>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/events.h"
#include "shell/invocation.h"
#include "shell/plugin.h"

namespace kel::shell {

enum class RunEvent {
  ready,           // the main loop has started
  exit_requested,  // the window closed, a termination signal came, or an operation asked to exit
  exit,            // the main loop has ended
};

// How the process was started, recorded at start-up (the relaunch repeats it).
struct LaunchInfo {
  std::filesystem::path executable;  // /proc/self/exe as it was at start
  std::vector<std::string> argv;
  bool automation = false;  // WebDriver may drive the window
};

// Automation only when the build has its test features and "--automation" is among the
// arguments; the application has no other options of its own.
LaunchInfo record_launch(int argc, char** argv, bool test_features);

struct App;
struct AppDeleter {
  void operator()(App* app) const;
};
using AppHandle = std::unique_ptr<App, AppDeleter>;

class AppBuilder {
 public:
  AppBuilder();

  void plugin(Plugin plugin);
  void manage(std::any state);
  void command_handler(CommandHandler handler);
  // The event hub that the built application delivers from; usable before it is built.
  std::shared_ptr<EventHub> events() const { return events_; }

  // Opens the display, sets up the plug-ins in their order, creates the web context, the
  // application scheme, the window and its web view. The error names what failed.
  std::expected<AppHandle, std::string> build(AppContext context, LaunchInfo launch);

 private:
  std::vector<Plugin> plugins_;
  std::any managed_;
  CommandHandler commands_;
  std::shared_ptr<EventHub> events_;
};

// The state registered with manage(), or none.
const std::any& managed_state(const App& app);

using RunEventHandler = std::function<void(App&, RunEvent)>;

// Runs the main loop; termination signals (SIGTERM, SIGINT, SIGHUP) request an exit like a
// closed window. After the exit event the logger is flushed and the process ends with code 0,
// or the recorded executable is started again in its place when a relaunch was asked for.
// Tasks still running end with the process.
[[noreturn]] void run_app(AppHandle app, RunEventHandler on_event);

// Flushes the logger and standard streams, then ends the process without running static
// destructors (detached workers may still be running).
[[noreturn]] void end_process(int code);

}  // namespace kel::shell
