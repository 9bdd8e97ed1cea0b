/*
 * Turns the build settings and a few fixed choices into the one AppContext that start-up needs.
 * The functions in kel::config each produce one part, and build_app_context gathers them. Only the
 * version and the permission set can fail; their error text is passed on unchanged and no partial
 * context is returned.
 */
#include "config/app_config.h"

#include <fmt/format.h>
#include <kelvorane/build_settings.h>

namespace kel::config {

std::expected<shell::PackageInfo, std::string> package_info() {
  // The only step here that can fail. The original text is kept beside the parsed form as
  // version_text.
  auto version = shell::parse_semver(settings::version);
  if (!version) return std::unexpected(version.error());
  return shell::PackageInfo{
      .product_name = std::string(settings::product_name),
      .version = std::move(*version),
      .version_text = std::string(settings::version),
      .identifier = std::string(settings::app_identifier),
      .project_name = std::string(settings::project_name),
      .authors = std::string(settings::authors),
      .description = std::string(settings::description),
  };
}

shell::WindowConfig main_window() {
  return shell::WindowConfig{
      .label = "main",
      .title = "Kelvorane Node",
      .width = 1100,
      .height = 750,
      .min_width = 800,
      .min_height = 600,
      .centred = true,
      .page = "index.html",
  };
}

std::string content_security_policy() {
  std::string connect = "'self'";
  for (const auto origin : settings::connect_src) connect += fmt::format(" {}", origin);
  return fmt::format(
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src {}; img-src 'self' data: asset: "
      "https:",
      connect);
}

shell::ShellOpenConfig shell_open() {
  return shell::ShellOpenConfig{.enabled = true, .address_pattern = std::string(shell_open_pattern)};
}

shell::UpdaterConfig updater() {
  return shell::UpdaterConfig{.feed_url = std::string(settings::release_feed_url),
                              .public_key = std::string(settings::updater_pubkey)};
}

}  // namespace kel::config

namespace kel {

// The assets and the icon are handed on as they come. The icon's fixed extent, 32 * 32 * 4 = 4096
// bytes, makes the compiler refuse a fixed-size array of another size.
std::expected<shell::AppContext, std::string> build_app_context(
    shell::AssetTable assets, std::span<const std::uint8_t, 32 * 32 * 4> icon) {
  auto package = config::package_info();
  if (!package) return std::unexpected(package.error());
  auto permissions = shell::resolve_permissions(config::permission_grants());
  if (!permissions) return std::unexpected(permissions.error());
  return shell::AppContext{
      .package = std::move(*package),
      .window = config::main_window(),
      .content_security_policy = config::content_security_policy(),
      .shell_open = config::shell_open(),
      .updater = config::updater(),
      .permissions = std::move(*permissions),
      .assets = assets,
      .window_icon = icon,
  };
}

}  // namespace kel
