// File descriptors: one owner per descriptor, and whole-buffer reads and writes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kel {

// Owns one file descriptor and closes it when destroyed or replaced. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release();            // gives up ownership; returns the descriptor (or -1)
  void reset(int fd = -1);  // closes the owned descriptor, then owns fd

 private:
  int fd_ = -1;
};

// Writes every byte (retrying after EINTR and short writes; waits when the descriptor is
// non-blocking). A reader that has gone is EPIPE here, never a signal, as long as SIGPIPE is
// ignored (see process::ignore_sigpipe). The error is an errno value.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// Reads until end of file. The error is an errno value.
std::expected<std::string, int> read_all(int fd);

}  // namespace kel
