// The application context: everything the shell needs before it can open the window,
// built once at start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "shell/asset_table.h"
#include "shell/permissions.h"
#include "shell/semver.h"

namespace kel::shell {

struct PackageInfo {
  std::string product_name;
  SemVer version;
  std::string version_text;  // as written, e.g. "0.8.97"
  std::string identifier;    // reverse-domain; names the data and log folders
  std::string project_name;
  std::string authors;
  std::string description;
};

struct WindowConfig {
  std::string label;  // the permission set names windows by it
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool centred = false;
  std::string page = "index.html";  // the asset the window opens
};

struct UpdaterConfig {
  std::string feed_url;
  std::string public_key;  // Base64 text of a minisign public-key file
};

struct ShellOpenConfig {
  bool enabled = false;
  std::string address_pattern;  // ECMAScript regular expression an address must match
};

struct AppContext {
  PackageInfo package;
  WindowConfig window;
  std::string content_security_policy;  // sent with every HTML answer of the application scheme
  ShellOpenConfig shell_open;
  UpdaterConfig updater;
  PermissionSet permissions;
  AssetTable assets;
  std::span<const std::uint8_t> window_icon;  // raw RGBA, 32 x 32
};

}  // namespace kel::shell
