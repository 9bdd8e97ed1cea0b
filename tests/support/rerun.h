// Running the current test again in a child process: under another user id, or inside a
// private D-Bus session with its own Secret Service (GDBus keeps one session bus per process,
// so a fresh bus needs a fresh process).
//
//   TEST_P(Store, Saves) {
//     if (kel::test::rerun_in_private_session(GetParam().store)) return;  // the parent stops here
//     ...                                                                  // the child runs the body
//   }
//
// The parent waits for the child and records a failure when the child's test failed; the
// child's own output shows why.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace kel::test {

namespace fs = std::filesystem;

// Set in the child to the full name of the test it runs.
inline constexpr const char* rerun_marker = "KEL_TEST_RERUN";

inline std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// True inside the child started for the current test.
inline bool in_rerun_child() {
  const char* marker = std::getenv(rerun_marker);
  return marker != nullptr && marker == current_test_name();
}

struct Rerun {
  // Program and arguments put in front of the test binary (absolute program path).
  std::vector<std::string> wrapper;
  // Environment changes for the child: a value sets, none removes.
  std::map<std::string, std::optional<std::string>> env;
};

// In the parent: runs the current test in a child as described, waits for it, records its
// result, and answers true. In that child: answers false at once.
inline bool rerun_current_test(const Rerun& how) {
  if (in_rerun_child()) return false;
  process::Environment env = process::current_environment();
  env.erase("GTEST_OUTPUT");
  for (const auto& [name, value] : how.env) {
    if (value)
      env.insert_or_assign(name, *value);
    else
      env.erase(name);
  }
  env.insert_or_assign(rerun_marker, current_test_name());

  process::SpawnOptions options;
  std::vector<std::string> argv = how.wrapper;
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").native());
  argv.push_back("--gtest_filter=" + current_test_name());
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.env = std::move(env);
  options.stdin_mode = process::Stdio::null;
  options.stdout_mode = process::Stdio::inherit;
  options.stderr_mode = process::Stdio::inherit;
  auto child = process::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << options.program << ": errno " << child.error();
    return true;
  }
  const auto status = child->wait();
  EXPECT_TRUE(status.success()) << "the test failed in its child process (exit code "
                                << status.code.value_or(-1) << ", signal " << status.signal.value_or(0)
                                << ")";
  return true;
}

// The state of the Secret Service in a private session.
enum class SecretService { absent, unlocked, locked };

inline const char* to_string(SecretService state) {
  switch (state) {
    case SecretService::absent:
      return "absent";
    case SecretService::unlocked:
      return "unlocked";
    case SecretService::locked:
      return "locked";
  }
  return "?";
}

// A private D-Bus session for the current test, started by dbus-run-session with no display,
// and a gnome-keyring Secret Service that is absent, unlocked, or created and then locked.
// HOME and the XDG folders of the child (and so the keyring's files) lie in a temporary folder
// that lives as long as the parent's call.
inline bool rerun_in_private_session(SecretService state,
                                     std::map<std::string, std::optional<std::string>> env = {}) {
  if (in_rerun_child()) return false;
  TempDir root;
  for (const char* folder : {"home", "data", "config", "cache", "runtime"})
    std::filesystem::create_directory(root / folder);
  ::chmod((root / "runtime").c_str(), 0700);
  const std::map<std::string, std::optional<std::string>> session_env{
      {"HOME", (root / "home").native()},
      {"XDG_DATA_HOME", (root / "data").native()},
      {"XDG_CONFIG_HOME", (root / "config").native()},
      {"XDG_CACHE_HOME", (root / "cache").native()},
      {"XDG_RUNTIME_DIR", (root / "runtime").native()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"GNOME_KEYRING_CONTROL", std::nullopt},
      {"KEL_TEST_SECRET_SERVICE", to_string(state)},
  };
  for (const auto& [name, value] : session_env) env.try_emplace(name, value);
  // Runs inside the session: starts the store as asked, then becomes the test binary.
  const std::string script = R"(
case "$KEL_TEST_SECRET_SERVICE" in
  unlocked|locked)
    printf %s kel-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90
    gdbus wait --session --timeout 5 org.freedesktop.secrets || exit 91
    ;;
esac
if [ "$KEL_TEST_SECRET_SERVICE" = locked ]; then
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "[objectpath '/org/freedesktop/secrets/collection/login']" \
    >/dev/null || exit 92
fi
exec "$@"
)";
  // A session bus that activates nothing, so that an absent Secret Service stays absent.
  const fs::path config = root / "session.conf";
  write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=)" +
                         root.path().native() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  return rerun_current_test(Rerun{
      {"/usr/bin/dbus-run-session", "--config-file=" + config.native(), "--", "/bin/sh", "-c", script, "sh"},
      env});
}

// Locks the default keyring of the current private session (as the desktop does after a while).
inline bool lock_keyring() {
  process::SpawnOptions options;
  options.program = "/usr/bin/gdbus";
  options.args = {"call",
                  "--session",
                  "--dest",
                  "org.freedesktop.secrets",
                  "--object-path",
                  "/org/freedesktop/secrets",
                  "--method",
                  "org.freedesktop.Secret.Service.Lock",
                  "[objectpath '/org/freedesktop/secrets/collection/login']"};
  options.env = process::current_environment();
  auto child = process::spawn(options);
  return child && process::collect(*child, std::nullopt, process::KillScope::child).status.success();
}

// A user id that the user database does not know, so that the process has no home directory.
inline uid_t uid_without_passwd_entry() {
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  return uid;
}

// Whether a user other than the owner may run the test binary: every folder above it must be
// searchable by others, and the binary readable and executable by others.
inline bool others_can_run_this_binary() {
  fs::path path = fs::read_symlink("/proc/self/exe");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IROTH | S_IXOTH)) != (S_IROTH | S_IXOTH))
    return false;
  for (path = path.parent_path(); !path.empty(); path = path.parent_path()) {
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (path == path.root_path()) break;
  }
  return true;
}

// Runs the current test again as a user without a user-database entry and without HOME.
// Changing the user id needs root, and that user must be able to run the test binary (see
// others_can_run_this_binary).
inline bool rerun_without_home(std::map<std::string, std::optional<std::string>> env = {}) {
  if (in_rerun_child()) return false;
  const std::string id = std::to_string(uid_without_passwd_entry());
  env.insert_or_assign("HOME", std::nullopt);
  return rerun_current_test(
      Rerun{{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"}, env});
}

}  // namespace kel::test
