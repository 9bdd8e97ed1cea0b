/*
 * Swaps the executable in stages: install_target resolves and vets the path, stage_beside creates
 * a temporary file in the same folder, the caller fills it through its descriptor, and commit puts
 * it in place. StagedFile owns the descriptor and the name, with -1 and an empty path marking what
 * it no longer owns, so its destructor cleans up after an abandoned or failed install.
 */
#include "shell/updater/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kelvorane/build_settings.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/text.h"

namespace kel::shell::updater {

namespace fs = std::filesystem;

// The first component of an absolute path is "/" and the second decides: "/opt/x/app" gives true,
// "/home/opt/app" and the relative "opt/app" give false. Dots and links are not resolved here, so
// the caller passes a resolved path.
bool is_system_location(const fs::path& absolute) {
  auto it = absolute.begin();
  if (it == absolute.end() || *it != "/") return false;
  ++it;
  return it != absolute.end() && (*it == "usr" || *it == "opt");
}

std::expected<InstallTarget, std::string> install_target(const fs::path& running_executable) {
  char resolved[PATH_MAX];
  // Links are resolved before the checks, so a link in the home folder to a file below /usr is
  // refused, and the later rename replaces the real file instead of the link.
  if (::realpath(running_executable.c_str(), resolved) == nullptr) {
    return std::unexpected(fmt::format(
        "The update cannot be installed: the running executable {} cannot be found ({}). Restart {} and "
        "try again.",
        running_executable.string(), os_error_text(errno), settings::product_name));
  }
  InstallTarget target;
  target.executable = resolved;
  target.folder = target.executable.parent_path();

  if (is_system_location(target.executable)) {
    return std::unexpected(fmt::format(
        "{} does not update itself here: {} was installed by a package manager. Install the new version "
        "with the package manager that installed this one.",
        settings::product_name, target.executable.string()));
  }
  struct stat folder {};
  if (::stat(target.folder.c_str(), &folder) != 0) {
    return std::unexpected(fmt::format("The update cannot be installed: the folder {} cannot be read ({}).",
                                       target.folder.string(), os_error_text(errno)));
  }
  // Ownership is compared, not write access, so another user's folder is refused even if its group
  // may write there.
  if (folder.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "{} does not update itself here: the folder {} belongs to another user. Install the new version "
        "the way this copy was installed, or move {} to a folder of your own.",
        settings::product_name, target.folder.string(), settings::product_name));
  }
  struct stat file {};
  if (::stat(target.executable.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
    return std::unexpected(
        fmt::format("The update cannot be installed: {} is not a regular file.", target.executable.string()));
  }
  // Drops the file type bits and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755.
  target.mode = file.st_mode & 07777;
  return target;
}

// The text promises that nothing changed, so it fits only failures before the rename has
// succeeded.
std::string write_failure_text(const InstallTarget& target, std::string_view reason) {
  return fmt::format(
      "The update could not be written to {}: {}. {} was left unchanged; free some disk space or check "
      "the folder's permissions, then try again.",
      target.folder.string(), reason, settings::product_name);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed value; without the clear, the source's destructor could
  // unlink the file that now belongs to the new object.
  other.path_.clear();
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<StagedFile, std::string> stage_beside(const InstallTarget& target) {
  // Staging in the target's folder keeps both names on one file system, which rename needs. For
  // "app" the pattern is ".app.update-XXXXXX".
  const std::string pattern =
      (target.folder / fmt::format(".{}.update-XXXXXX", target.executable.filename().string())).string();
  // mkostemp writes the chosen name over the X's, so it needs a writable, terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_failure_text(target, os_error_text(errno)));
  return StagedFile(fd, fs::path(name.data()));
}

std::expected<void, std::string> commit(StagedFile& staged, const InstallTarget& target) {
  // mkostemp creates the file with mode 0600, hence the chmod. The sync comes before the rename so
  // that a crash cannot leave the final name on unwritten contents.
  if (::fchmod(staged.fd_, target.mode) != 0 || ::fsync(staged.fd_) != 0) {
    return std::unexpected(write_failure_text(target, os_error_text(errno)));
  }
  // The member becomes -1 before the result is known, so the destructor does not close the
  // descriptor again, even after a failed close.
  const int closed = ::close(std::exchange(staged.fd_, -1));
  if (closed != 0) return std::unexpected(write_failure_text(target, os_error_text(errno)));
  // Rename replaces the name in one step, and the running process keeps the old file's contents
  // open. If it fails, the path is still set and the staged file is removed on destruction.
  if (::rename(staged.path_.c_str(), target.executable.c_str()) != 0) {
    return std::unexpected(write_failure_text(target, os_error_text(errno)));
  }
  // The temporary name is gone now; clearing it stops the destructor from unlinking whatever might
  // later take that name.
  staged.path_.clear();
  // Make the rename itself durable. The new file is in place either way, so a failure here
  // does not undo the install.
  const int folder = ::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace kel::shell::updater
