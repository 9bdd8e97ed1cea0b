#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "shell/main_thread.h"
#include "shell/plugins/plugins.h"

namespace kel::shell {

namespace {

// The relaunch replaces the process image, and an exec keeps every descriptor without
// close-on-exec (the log file, devices that libraries opened): the new executable starts
// with none of ours beyond the standard streams.
void close_descriptors_on_exec() {
  if (::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(folder);
}

// Answers first, then leaves: the exit runs as on any exit (exit hook included) and the
// executable recorded at start-up takes the process's place, with the same arguments.
void relaunch(ShellApi& api, Invocation& call) {
  call.responder.resolve(nullptr);
  post_to_main([app = &api.app] {
    close_descriptors_on_exec();
    request_exit(*app, true);
  });
}

}  // namespace

Plugin process_plugin() {
  return Plugin{"process", {{"process.relaunch", relaunch}}, nullptr};
}

}  // namespace kel::shell
