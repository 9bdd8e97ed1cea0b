/*
 * Builds the application, runs its GTK main loop and ends the process. The builder hands its parts
 * to a new App, registers the operations, sets up the plug-ins, and then creates the web context
 * and the window. From then on control lies with the main loop, whose callbacks share the App
 * through a raw pointer; an exit request sets its flags and quits the loop. What follows the loop
 * either replaces the process or ends it, and never returns to the caller.
 */
#include "shell/app.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/diag.h"
#include "platform/text.h"
#include "shell/app_internal.h"
#include "shell/main_thread.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

std::filesystem::path own_executable() {
  std::error_code error;
  // The error code overload does not throw; a failure yields an empty path, which record_launch
  // replaces with argv[0].
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

// GLib delivers the signal as a main loop callback, so ordinary code may run here. The source
// stays installed, and a repeated signal finds the exit already under way.
gboolean on_termination_signal(gpointer data) {
  request_exit(*static_cast<App*>(data), false);
  return G_SOURCE_CONTINUE;
}

gboolean on_loop_started(gpointer data) {
  App& app = *static_cast<App*>(data);
  // An exit requested before this callback runs suppresses the ready event.
  if (app.on_event && !app.exiting) app.on_event(app, RunEvent::ready);
  return G_SOURCE_REMOVE;
}

[[noreturn]] void relaunch(const App& app) {
  std::vector<char*> argv;
  for (const auto& arg : app.launch.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv needs a null pointer after the last argument.
  argv.push_back(nullptr);
  // A successful execv discards the process image together with any output still buffered in it.
  if (auto logger = spdlog::default_logger()) logger->flush();
  std::fflush(nullptr);
  ::execv(app.launch.executable.c_str(), argv.data());
  diag("relaunch of {} failed: {}", app.launch.executable.string(), os_error_text(errno));
  end_process(1);
}

}  // namespace

LaunchInfo record_launch(int argc, char** argv, bool test_features) {
  LaunchInfo launch;
  launch.executable = own_executable();
  for (int i = 0; i < argc; ++i) launch.argv.emplace_back(argv[i]);
  if (launch.executable.empty() && !launch.argv.empty()) launch.executable = launch.argv[0];
  if (test_features)
    for (std::size_t i = 1; i < launch.argv.size(); ++i)
      if (launch.argv[i] == "--automation") launch.automation = true;
  return launch;
}

void AppDeleter::operator()(App* app) const {
  delete app;
}

AppBuilder::AppBuilder() : events_(std::make_shared<EventHub>()) {}

void AppBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
}

void AppBuilder::manage(std::any state) {
  managed_ = std::move(state);
}

void AppBuilder::command_handler(CommandHandler handler) {
  commands_ = std::move(handler);
}

std::expected<AppHandle, std::string> AppBuilder::build(AppContext context, LaunchInfo launch) {
  mark_main_thread();
  // The null test must come first, since a std::string cannot be compared with a null pointer.
  if (g_get_prgname() == nullptr || context.package.project_name != g_get_prgname())
    g_set_prgname(context.package.project_name.c_str());
  static bool named = false;  // GLib takes the application name once per process
  if (!std::exchange(named, true)) g_set_application_name(context.package.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open the display \"{}\"", display ? display : ""));
  }

  AppHandle app(new App);
  app->context = std::move(context);
  app->launch = std::move(launch);
  app->managed = std::move(managed_);
  app->commands = std::move(commands_);
  // Shared rather than moved, so a hub obtained from events() before the build is the one the
  // application uses.
  app->events = events_;
  app->plugins.push_back(events_core());
  for (auto& plugin : plugins_) app->plugins.push_back(std::move(plugin));
  plugins_.clear();

  for (const auto& plugin : app->plugins) {
    for (const auto& [name, operation] : plugin.operations) {
      // emplace refuses a name that is already present. All names are registered before the first
      // setup runs, so a clash is reported before any plug-in has done work.
      if (!app->operations.emplace(name, operation).second)
        return std::unexpected(fmt::format("the operation {} is registered twice", name));
    }
  }
  for (const auto& plugin : app->plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(app->context); !done)
      return std::unexpected(fmt::format("the {} plug-in failed to set up: {}", plugin.name, done.error()));
  }
  if (auto done = create_web_context(*app); !done) return std::unexpected(done.error());
  if (auto done = create_window(*app); !done) return std::unexpected(done.error());
  return app;
}

const std::any& managed_state(const App& app) {
  return app.managed;
}

void request_exit(App& app, bool relaunch) {
  // The first request wins: a later one cannot change whether the process relaunches. The flag is
  // set before the handler is called, so a handler that requests an exit again returns here.
  if (app.exiting) return;
  app.exiting = true;
  app.relaunch = relaunch;
  if (app.on_event) app.on_event(app, RunEvent::exit_requested);
  if (gtk_main_level() > 0) gtk_main_quit();
}

void run_app(AppHandle handle, RunEventHandler on_event) {
  App& app = *handle.release();  // lives until the process ends
  app.on_event = std::move(on_event);
  // A logout, a shutdown or a kill from a terminal ends the app like a closed window.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_termination_signal, &app);
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_started, &app, nullptr);
  gtk_main();

  // The handler runs while the App still exists and before the window is destroyed below.
  if (app.on_event) app.on_event(app, RunEvent::exit);
  if (app.window != nullptr) gtk_widget_destroy(app.window);
  if (app.relaunch) relaunch(app);
  end_process(0);
}

void end_process(int code) {
  if (auto logger = spdlog::default_logger()) logger->flush();
  // _exit does not write out stdio buffers, so this has to happen first.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kel::shell
