#include "lib/run.h"

#include <kelvorane/build_settings.h>
#include <pthread.h>

#include <csignal>
#include <exception>
#include <memory>

#include "config/app_config.h"
#include "lib/dispatch.h"
#include "lib/exit_hook.h"
#include "platform/diag.h"
#include "platform/text.h"
#include "shell/app.h"
#include "shell/asset_table.h"
#include "shell/data_dir.h"
#include "shell/plugins/plugins.h"

namespace kel {

namespace {

void* run_job(void* data) {
  auto& job = *static_cast<std::function<void()>*>(data);
  job();
  return nullptr;
}

Host make_host(const std::shared_ptr<shell::EventHub>& events) {
  return Host{
      .emit = [events](std::string_view event, nlohmann::ordered_json payload) { events->emit(event, payload); },
      // Resolved, not created: the node's start creates it and reports when it can't.
      .app_data_dir = []() -> std::expected<std::filesystem::path, std::string> {
        auto base = shell::user_data_dir();
        if (!base) return base;
        return *base / std::string(settings::app_identifier);
      },
  };
}

}  // namespace

std::expected<void, std::string> run_on_own_thread(std::size_t stack_size, std::function<void()> job) {
  std::exception_ptr failure;
  std::function<void()> guarded = [&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_job, &guarded);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(os_error_text(rc));
  pthread_join(thread, nullptr);
  if (failure) std::rethrow_exception(failure);
  return {};
}

void run(int argc, char** argv) {
  // Writes to a closed pipe report EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  shell::LaunchInfo launch = shell::record_launch(argc, argv, settings::test_features);

  // 1. The managed state, empty.
  auto state = std::make_shared<Guarded<NodeProcess>>();
  // 2. The application builder with the shell's defaults.
  shell::AppBuilder builder;
  // 3. The plug-ins, in this order.
  builder.plugin(shell::opener_plugin());
  builder.plugin(shell::os_info_plugin());
  builder.plugin(shell::updater_plugin());
  builder.plugin(shell::shell_plugin());
  builder.plugin(shell::process_plugin());
  builder.plugin(shell::fs_plugin());
  builder.plugin(shell::logging_plugin());
  // 4. The one managed state.
  builder.manage(SharedNodeProcess(state));
  // 5. The command handler.
  builder.command_handler([env = CommandEnv{state, make_host(builder.events())}](shell::Invocation& call) {
    return dispatch_command(env, call);
  });

  // 6. The application context, built on a thread of its own with a large stack.
  const shell::AssetTable assets = shell::embedded_assets();
  const auto icon = shell::window_icon_rgba();
  std::expected<shell::AppContext, std::string> context = std::unexpected(std::string("not built"));
  std::expected<void, std::string> thread;
  try {
    thread = run_on_own_thread(context_thread_stack, [&] { context = build_app_context(assets, icon); });
  } catch (const std::exception& e) {
    context = std::unexpected(std::string(e.what()));
  }
  if (!thread) {
    diag("unable to create thread with 8MiB stack: {}", thread.error());
    shell::end_process(101);
  }
  if (!context) {
    diag("the generated application context failed during its creation: {}", context.error());
    shell::end_process(101);
  }

  // 7. The application.
  auto app = builder.build(std::move(*context), std::move(launch));
  if (!app) {
    diag("error while building the application: {}", app.error());
    shell::end_process(101);
  }

  // 8. The event loop, with the exit hook.
  shell::run_app(std::move(*app), on_run_event);
}

}  // namespace kel
