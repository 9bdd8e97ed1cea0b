/*
 * Works out the user's data folder from the environment, then creates the application's folder and
 * its log folder beneath it, passing the first failure back as text.
 */
#include "shell/data_dir.h"

#include <system_error>

#include "platform/text.h"

namespace kel::shell {

namespace {

std::expected<std::filesystem::path, std::string> ensure_dir(std::filesystem::path path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(os_error_text(error.value()));
  // is_directory can return false without an error when the path names something else; ENOTDIR
  // then supplies the reason.
  if (!std::filesystem::is_directory(path, error))
    return std::unexpected(os_error_text(error ? error.value() : ENOTDIR));
  return path;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_dir() {
  if (const auto xdg = env_utf8("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute())
    return std::filesystem::path(*xdg);
  if (const auto home = env_utf8("HOME"); home && std::filesystem::path(*home).is_absolute())
    return std::filesystem::path(*home) / ".local" / "share";
  return std::unexpected(std::string("the user's home directory is unknown"));
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto base = user_data_dir();
  if (!base) return base;
  // The identifier must be relative, because joining an absolute path with "/" would replace the
  // base.
  return ensure_dir(*base / std::string(identifier));
}

std::expected<std::filesystem::path, std::string> app_log_dir(std::string_view identifier) {
  auto dir = app_data_dir(identifier);
  if (!dir) return dir;
  return ensure_dir(*dir / "logs");
}

}  // namespace kel::shell
