// Test key pairs and signatures made with the real minisign tool, in a temporary folder.
#pragma once

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace kel::test {

// Runs a program with the given arguments and HOME, waits for it, throws when it fails.
inline void run_checked(std::vector<std::string> args, const std::filesystem::path& home) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string home_var = "HOME=" + home.string();
  std::string path_var = "PATH=/usr/bin:/bin";
  char* envp[] = {home_var.data(), path_var.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " " + args[1] + " failed");
}

inline std::string base64_of(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair without a password, made for this test run.
class TestKey {
 public:
  TestKey() {
    run_checked({"minisign", "-G", "-W", "-p", pub().string(), "-s", sec().string()}, dir_.path());
  }

  // The compiled-in form: Base64 of the whole public-key file.
  std::string public_key_base64() const { return base64_of(*read_file(pub())); }

  // The text of a signature file of `file`; prehashed unless `legacy`.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    const auto signature = dir_ / "signature.minisig";
    std::vector<std::string> args = {"minisign",    "-S", legacy ? "-l" : "-H", "-s", sec().string(), "-m",
                                     file.string(), "-x", signature.string(),   "-t", trusted_comment};
    run_checked(args, dir_.path());
    return *read_file(signature);
  }

 private:
  std::filesystem::path pub() const { return dir_ / "test.pub"; }
  std::filesystem::path sec() const { return dir_ / "test.key"; }
  TempDir dir_;
};

}  // namespace kel::test
