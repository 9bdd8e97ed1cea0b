// The per-application folders under the user's XDG data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kel::shell {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; read afresh each call.
std::expected<std::filesystem::path, std::string> user_data_dir();

// <user data dir>/<identifier>, created with its parents when missing; else the reason
// (e.g. "Permission denied (os error 13)").
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// <app data dir>/logs, created when missing.
std::expected<std::filesystem::path, std::string> app_log_dir(std::string_view identifier);

}  // namespace kel::shell
