// Replacing the running executable with a verified new one: the new file is written beside
// the old one, given the old file's mode, synced to disk and renamed over the old one in one
// step, so the executable is at every moment either the old or the new one. A copy that a
// package manager owns (below /usr or /opt) or that sits in a folder of another user is never
// replaced: that is a rule, not a permission failure, since root could write there.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kel::shell::updater {

struct InstallTarget {
  std::filesystem::path executable;  // the real file (symbolic links resolved)
  std::filesystem::path folder;
  mode_t mode = 0;  // permission bits the new file gets
};

// True for a path below /usr or /opt (whole components: "/usrlocal" is not below "/usr").
bool is_system_location(const std::filesystem::path& absolute);

// Whether the executable may be replaced; a refusal says why and what to do instead.
std::expected<InstallTarget, std::string> install_target(const std::filesystem::path& running_executable);

// The new executable while it is being written, in the target's folder. Removed when dropped
// before commit().
class StagedFile {
 public:
  StagedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<void, std::string> commit(StagedFile& staged, const InstallTarget& target);
  int fd_ = -1;
  std::filesystem::path path_;
};

std::expected<StagedFile, std::string> stage_beside(const InstallTarget& target);

// Gives the staged file the old mode, syncs it and renames it over the old executable.
std::expected<void, std::string> commit(StagedFile& staged, const InstallTarget& target);

// The text of a failed write of the new executable; `reason` names the cause.
std::string write_failure_text(const InstallTarget& target, std::string_view reason);

}  // namespace kel::shell::updater
