#include "shell/updater/updater.h"

#include <fmt/format.h>
#include <kelvorane/build_settings.h>

#include <optional>
#include <utility>

#include "platform/guarded.h"
#include "platform/task_pool.h"
#include "platform/text.h"
#include "shell/app.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

using updater::Update;
using updater::UpdaterSettings;

// The update that the last completed check offered (none when it found nothing). Installing
// acts on this one only, never on an update the page describes itself.
Guarded<std::optional<Update>>& offered_update() {
  static Guarded<std::optional<Update>> offered;
  return offered;
}

// Read on the main thread, before a task starts: the environment is not touched elsewhere.
UpdaterSettings updater_settings(const ShellApi& api) {
  UpdaterSettings settings{
      .feed_url = api.context.updater.feed_url,
      .public_key = api.context.updater.public_key,
      .current_version = api.context.package.version_text,
      .allow_http = kel::settings::test_features,
      .executable = api.launch.executable,
  };
  if constexpr (kel::settings::test_features) {
    // Test builds only: the end-to-end tests point the updater at a loopback release server
    // and at a key pair made for the run. A release build has no way to change either.
    if (auto url = env_utf8("KEL_TEST_UPDATER_FEED_URL")) settings.feed_url = std::move(*url);
    if (auto key = env_utf8("KEL_TEST_UPDATER_PUBKEY")) settings.public_key = std::move(*key);
  }
  return settings;
}

// Answers null, or the offered update's version and notes.
void check(ShellApi& api, Invocation& call) {
  spawn_task([settings = updater_settings(api), responder = std::move(call.responder)]() mutable {
    auto found = updater::check(settings);
    if (!found) {
      responder.reject(std::move(found.error()));
      return;
    }
    nlohmann::ordered_json answer = *found ? updater::update_json(**found) : nullptr;
    *offered_update().lock() = std::move(*found);
    responder.resolve(std::move(answer));
  });
}

// Downloads, verifies and installs the update that the last check offered. The optional
// `version` names the update the page means; it must be that one.
void download_and_install(ShellApi& api, Invocation& call) {
  auto version = optional_string(call, "version");
  if (!version) {
    call.responder.reject(std::move(version.error()));
    return;
  }
  std::optional<Update> update = *offered_update().lock();
  if (!update) {
    call.responder.reject(
        "No update is on offer: check for updates first, then install the update it offers.");
    return;
  }
  if (*version && **version != update->version) {
    call.responder.reject(
        fmt::format("Version {} is not the update on offer (version {}): check for updates again.", **version,
                    update->version));
    return;
  }
  spawn_task([settings = updater_settings(api), update = std::move(*update),
              responder = std::move(call.responder)]() mutable {
    auto installed = updater::download_and_install(settings, update, {});
    if (!installed) {
      responder.reject(std::move(installed.error()));
      return;
    }
    responder.resolve(nullptr);
  });
}

}  // namespace

Plugin updater_plugin() {
  return Plugin{
      "updater", {{"updater.check", check}, {"updater.download_and_install", download_and_install}}, nullptr};
}

}  // namespace kel::shell
