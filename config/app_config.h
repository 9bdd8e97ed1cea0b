// The application's compiled-in configuration: identity, window, content security policy,
// plug-in settings and the permission set, and the context built from them at start-up.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "shell/app_context.h"

namespace kel::config {

// The identity, from the build settings; the version parsed as a semantic version.
std::expected<shell::PackageInfo, std::string> package_info();

// The one window, "main".
shell::WindowConfig main_window();

// The policy sent with every HTML answer: four directives, in this order.
std::string content_security_policy();

// The shell's open operation accepts an address only when it matches this expression.
inline constexpr std::string_view shell_open_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

shell::ShellOpenConfig shell_open();
shell::UpdaterConfig updater();

// The grant lists of the permission set.
std::span<const shell::GrantList> permission_grants();

}  // namespace kel::config

namespace kel {

// The whole application context: configuration, identity, window icon, asset table and the
// resolved permission set. Runs on start-up's context thread.
std::expected<shell::AppContext, std::string> build_app_context(
    shell::AssetTable assets, std::span<const std::uint8_t, 32 * 32 * 4> icon);

}  // namespace kel
