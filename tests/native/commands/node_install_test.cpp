/*
 * Exercises the installation of the node package through npm, from the small steps up to the whole
 * install_kelvorane_node call. The steps are the failure text, the npm runs, the query for the
 * latest version and the decision whether an installed package is fresh enough. InstallMachine
 * supplies a closed-off home, npm configuration and package, and keeps the progress phases a call
 * reports. Registries are loopback servers, a stub npm stands in where exact arguments matter, and
 * a shared local registry serves the real installs. Environment changes must come before the call
 * under test, because npm and the version probe inherit them.
 */
#include "commands/node_install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "commands/node_runtime.h"
#include "native/commands/node_fixture.h"
#include "native/commands/one_shot_machine.h"
#include "native/commands/test_archives.h"
#include "registry/local_registry.h"
#include "support/loopback_server.h"
#include "support/rerun.h"

// POSIX leaves it to the program to declare this variable. It stands outside the namespaces so
// that it names the C library's own.
extern char** environ;

namespace kel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::eventually;
using test::LoopbackServer;
using test::ScopedEnv;

// The slash inside the scoped package name is sent as %2F, keeping the name one path segment.
// Servers compare it with the raw request target, before any decoding.
const std::string dist_tags = "/-/package/@kelvorane-network%2Fnode/dist-tags";

// An address on loopback where nothing listens (any more).
std::string closed_registry() {
  // The server is started to obtain a real port, and the URL is built before the destructor shuts
  // the server down. A later connection is then refused at once instead of waiting for a time
  // limit.
  LoopbackServer gone;
  gone.start();
  return gone.url("/");
}

// The machine of the one-shot runs (home, data directory, search path, the fake node program
// as its package and this machine's Node.js with its npm), with npm's settings all pointing
// into it: its global prefix, cache and configuration files, and a registry on loopback (by
// default one where nothing listens). Phases reported to `sink` are kept.
struct InstallMachine {
  // Comes first because the environment values and the links below are built from its paths.
  test::OneShotMachine machine;
  ScopedEnv env;
  std::mutex mutex;
  std::vector<InstallProgress> phases;
  // Captures this object's address, so the machine must stay where it was built; the mutex member
  // already rules out copying and moving. The lock lets a call on another thread report phases.
  InstallProgressSink sink = [this](const InstallProgress& p) {
    std::lock_guard lock(mutex);
    phases.push_back(p);
  };

  InstallMachine() {
    // Names are gathered first and removed afterwards, since unsetting variables while walking
    // environ would change the array under the loop.
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      const std::string name(item.substr(0, item.find('=')));
      std::string lower = name;
      // npm accepts its settings in any letter case, so NPM_CONFIG_REGISTRY has to be caught as
      // well as npm_config_registry. The cast keeps bytes above 127 from reaching tolower as
      // negative values, which is undefined.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.starts_with("npm_config_")) inherited.push_back(name);
    }
    for (const auto& name : inherited) env.set(name, std::nullopt);
    fs::create_directories(machine / "tmp");
    env.set("TMPDIR", (machine / "tmp").native());
    env.set("npm_config_prefix", (machine / "npm-default").native());
    env.set("npm_config_cache", (machine / "npm-cache").native());
    // Names a file that does not exist, so the host's global npm configuration cannot supply a
    // registry or a prefix.
    env.set("npm_config_globalconfig", (machine / "no-global-npmrc").native());
    env.set("npm_config_update_notifier", "false");
    env.set("npm_config_audit", "false");
    env.set("npm_config_fund", "false");
    // With retries, each install against a closed registry would wait between attempts before it
    // failed.
    env.set("npm_config_fetch_retries", "0");
    // Tests that want a working registry overwrite this. The others rely on it as the "registry is
    // down" case without saying so.
    env.set("npm_config_registry", closed_registry());
    // npm is looked for beside node, so the link goes into the same folder as the machine's node
    // link.
    test::make_symlink(fs::path(KEL_NODE_EXECUTABLE).parent_path() / "npm", machine / "fixed/npm");
  }

  fs::path operator/(const std::string& below) const { return machine / below; }
  // Copies the phases out as pairs under the lock, so they can be compared with a plain list while
  // a sink may still be in use.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : phases) out.emplace_back(p.phase, p.message);
    return out;
  }
  // Where npm puts a global package for the prefix under the home directory. It is separate from
  // the "global" folder that holds the fake package, so a returned path tells which of the two was
  // chosen.
  fs::path installed_dir() const {
    return machine / "home/.kelvorane/npm-global/lib/node_modules/@kelvorane-network/node";
  }
  // An empty text means no package.json is there, which differs from any expected version.
  std::string installed_version() const {
    const auto text = test::read_file(installed_dir() / "package.json");
    return text ? nlohmann::json::parse(*text)["version"].get<std::string>() : "";
  }
  // The fake's version query prints `output` (lines) and exits with `code`.
  void version_output(std::vector<std::string> lines, int code = 0) {
    // For the single line "0.9.5" the scenario becomes
    // {"--version":{"actions":[{"out":"0.9.5"}],"exit":0}}. Without a scenario the fake answers
    // 0.8.97, which several tests below depend on.
    ordered_json actions = ordered_json::array();
    for (auto& line : lines) actions.push_back({{"out", std::move(line)}});
    machine.scenario(ordered_json{{"--version", {{"actions", actions}, {"exit", code}}}});
  }
};

using Phases = std::vector<std::pair<std::string, std::string>>;

// ---- the npm failure text ----

TEST(NpmInstallFailureText, PermissionWordsAndTheTail) {
  // The advice replaces npm's own text completely, and the words that trigger it are matched in
  // any letter case: "EACCES", "eacces" and "Permission Denied" all do.
  const std::string permission =
      "Permission denied installing global npm package. Try one of:\n"
      " 1. Use a Node version manager (nvm/volta/fnm) to avoid sudo.\n"
      " 2. Run 'sudo npm install -g @kelvorane-network/node' in a terminal.\n"
      "See: https://docs.npmjs.com/resolving-eacces-permissions-errors-when-installing-packages-globally";
  // 998 bytes of "x", then a 3-byte character that straddles the cut 1000 bytes from the end.
  const std::string straddling = std::string(10, 'a') + "\xE2\x82\xAC" + std::string(998, 'x');
  // 5 + 2000 + 6 = 2011 bytes, so the last 1000 begin at byte 1011. Trimming then drops the final
  // newline, which leaves the 999 characters expected below.
  const std::string long_ascii = "head " + std::string(2000, 'y') + " tail\n";
  struct Case {
    std::string stderr_bytes, answer;
  } cases[] = {
      {"npm ERR! code EACCES\nnpm ERR! syscall mkdir\n", permission},
      {"npm error code eacces", permission},
      {"Error: Permission Denied while writing", permission},
      {"npm ERR! 404 Not Found - GET http://x/@kelvorane-network%2fnode\n\n  ",
       "npm install failed: npm ERR! 404 Not Found - GET http://x/@kelvorane-network%2fnode"},
      {"", "npm install failed: "},
      {straddling, "npm install failed: " + std::string(998, 'x')},
      {long_ascii, "npm install failed: " + long_ascii.substr(long_ascii.size() - 1000, 999)},
      {"bad \xff byte", "npm install failed: bad \xEF\xBF\xBD byte"},
  };
  // The straddling text has 10 + 3 + 998 = 1011 bytes, and the cut falls after the first byte of
  // the euro sign. The two bytes left of it are dropped rather than shown as replacement
  // characters, whereas a stray byte inside the text becomes U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(npm_install_failure_text(c.stderr_bytes), c.answer) << c.stderr_bytes;
}

// ---- the npm runs, through a stub npm ----

// A stand-in for npm that logs each run ("args|NPM_CONFIG_PREFIX|npm_config_prefix|PATH") and
// fails its install as the variables STUB_* say. Its uninstall always fails.
constexpr const char* stub_npm = R"(#!/bin/sh
printf '%s|%s|%s|%s\n' "$*" "${NPM_CONFIG_PREFIX-unset}" "${npm_config_prefix-unset}" "$PATH" >> "$STUB_LOG"
[ "$1" = uninstall ] && exit 1
printf '%s' "$STUB_STDERR" >&2
printf 'noise on standard output\n'
[ "$STUB_SIGNAL" = 1 ] && kill -9 $$
exit "${STUB_EXIT:-0}"
)";

// One ending of the stub's install run: what it writes to standard error, how it exits, and the
// answer expected for that.
struct StubCase {
  const char* name;
  const char* stderr_text;
  int exit_code;
  bool signal;
  std::optional<std::string> error;  // none: success
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case by name; without
// it the parameter would appear as raw bytes.
void PrintTo(const StubCase& c, std::ostream* os) {
  *os << c.name;
}

class StubNpm : public ::testing::TestWithParam<StubCase> {};

// Every ending must show the same two runs in the log, whether the install succeeds or not. Only
// the returned result differs.
TEST_P(StubNpm, RemovesTheOldNameThenInstallsIntoThePrefix) {
  const StubCase& c = GetParam();
  InstallMachine m;
  test::write_executable(m / "stub/npm", stub_npm);
  // The stub reads these variables from the environment it inherits through npm_install_package,
  // as it gets no other instructions.
  ScopedEnv stub{{"STUB_LOG", (m / "stub.log").native()},
                 {"STUB_STDERR", c.stderr_text},
                 {"STUB_EXIT", std::to_string(c.exit_code)},
                 {"STUB_SIGNAL", c.signal ? "1" : "0"}};
  const auto result = npm_install_package(m / "stub/npm", "/search/a:/search/b");
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), *c.error);
  } else {
    EXPECT_TRUE(result.has_value()) << result.error();
  }
  const std::string prefix = (m / "home/.kelvorane/npm-global").native();
  const std::string default_prefix = (m / "npm-default").native();
  // The old name is removed under the user's default prefix, so that run sees the inherited
  // lower-case setting. The install gets NPM_CONFIG_PREFIX and must not see the lower-case
  // variable, which would compete with it for the same npm setting. The stub's uninstall exits
  // with 1, and an install line after it shows that this failure is ignored.
  EXPECT_EQ(test::read_file(m / "stub.log").value_or(""),
            "uninstall -g @kelvorane/node|unset|" + default_prefix + "|/search/a:/search/b\n" +
                "install -g --force @kelvorane-network/node|" + prefix + "|unset|/search/a:/search/b\n");
  // The folder must have been created by the call itself, because the stub makes none.
  EXPECT_TRUE(fs::is_directory(prefix));
}

const std::string permission_message =
    "Permission denied installing global npm package. Try one of:\n"
    " 1. Use a Node version manager (nvm/volta/fnm) to avoid sudo.\n"
    " 2. Run 'sudo npm install -g @kelvorane-network/node' in a terminal.\n"
    "See: https://docs.npmjs.com/resolving-eacces-permissions-errors-when-installing-packages-globally";

// In KilledBySignal the exit code 0 is not reached, since the stub kills itself first; a death by
// signal must still count as a failure. The stub's line on standard output appears in none of the
// messages, which are built from standard error alone.
INSTANTIATE_TEST_SUITE_P(Endings, StubNpm,
                         ::testing::Values(StubCase{"Success", "", 0, false, std::nullopt},
                                           StubCase{"Eacces",
                                                    "npm ERR! code EACCES\nnpm ERR! syscall mkdir\n", 243,
                                                    false, permission_message},
                                           StubCase{"OtherFailure", "\nnpm ERR! code E404\n", 1, false,
                                                    "npm install failed: npm ERR! code E404"},
                                           StubCase{"KilledBySignal", "about to go\n", 0, true,
                                                    "npm install failed: about to go"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start that fails is reported with the system's reason and its number, in a text of its own,
// not as an npm failure with an empty tail.
TEST(NpmInstallPackage, AnNpmThatCannotBeStarted) {
  InstallMachine m;
  const auto result = npm_install_package(m / "missing/npm", "/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to launch npm: No such file or directory (os error 2)");
}

TEST(NpmInstallPackageNoHome, WithoutAHomeThereIsNoPrefix) {
  // The conditions are checked in the outer run only. The inner run may already have given up
  // root, and would then skip the very checks it was started for.
  if (!test::in_rerun_child()) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing the user id needs root";
    if (!test::others_can_run_this_binary()) GTEST_SKIP() << "another user cannot run this test binary";
  }
  if (test::rerun_without_home()) return;
  ASSERT_EQ(home_dir(), std::nullopt);
  EXPECT_EQ(npm_prefix(), std::nullopt);
  // The npm path does not exist either, yet the error is about the home directory. The prefix is
  // therefore settled before anything is started.
  const auto result = npm_install_package("/nonexistent/npm", "/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not resolve home dir");
}

// ---- fetch_npm_latest ----

struct RegistryCase {
  const char* name;
  int status;
  std::string body;
  std::expected<std::string, std::string> answer;  // an error is a prefix of the expected text
};
void PrintTo(const RegistryCase& c, std::ostream* os) {
  *os << c.name;
}

class RegistryAnswers : public ::testing::TestWithParam<RegistryCase> {};

// One request per case, answered with the given status and body. The request itself is checked
// even where the answer is an error.
TEST_P(RegistryAnswers, ReadsTheLatestTag) {
  const RegistryCase& c = GetParam();
  InstallMachine m;
  LoopbackServer server;
  std::string asked, accept;
  // Runs on a server thread. The captured texts are read after the fetch has returned, when the
  // request has been handled.
  server.routes().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.target;
    accept = req.get_header_value("Accept");
    res.status = c.status;
    res.set_content(c.body, "application/json");
  });
  server.start();
  m.env.set("npm_config_registry", server.url("/"));
  const auto latest = fetch_npm_latest(m.machine.where());
  if (c.answer) {
    ASSERT_TRUE(latest.has_value()) << latest.error();
    EXPECT_EQ(*latest, *c.answer);
  } else {
    ASSERT_FALSE(latest.has_value()) << *latest;
    // Compared by its beginning, because the parser's own detail after "was not JSON: " is not
    // pinned down.
    EXPECT_TRUE(latest.error().starts_with(c.answer.error())) << latest.error();
  }
  EXPECT_EQ(asked, dist_tags);
  EXPECT_EQ(accept, "application/json");
}

// Blanks decide whether there is a version but are not removed from one: "  " counts as missing
// while " 0.9.1 " comes back with its spaces. A null tag also counts as missing, but a number or a
// repeated "latest" makes the whole answer invalid, so neither of two conflicting versions is
// picked.
INSTANTIATE_TEST_SUITE_P(
    Answers, RegistryAnswers,
    ::testing::Values(
        RegistryCase{"Latest", 200, R"({"beta":"1.0.0-beta.1","latest":"0.9.1"})", "0.9.1"},
        RegistryCase{"LatestUntrimmed", 200, R"({"latest":" 0.9.1 "})", " 0.9.1 "},
        RegistryCase{"LatestOfBlanks", 200, R"({"latest":"  "})",
                     std::unexpected("npm registry response had no `latest` dist-tag")},
        RegistryCase{"LatestNull", 200, R"({"latest":null})",
                     std::unexpected("npm registry response had no `latest` dist-tag")},
        RegistryCase{"NoLatest", 200, R"({"next":"1.0.0"})",
                     std::unexpected("npm registry response had no `latest` dist-tag")},
        RegistryCase{"LatestTwice", 200, R"({"latest":"1.0.0","latest":"1.0.1"})",
                     std::unexpected("npm registry response was not JSON: duplicate field `latest`")},
        RegistryCase{"LatestNotAText", 200, R"({"latest":1})",
                     std::unexpected("npm registry response was not JSON: invalid type: integer `1`")},
        RegistryCase{"NotJson", 200, "<html>", std::unexpected("npm registry response was not JSON: ")},
        RegistryCase{"NotFound", 404, "{}", std::unexpected("npm registry returned status 404 Not Found")},
        RegistryCase{"UnknownStatus", 599, "{}",
                     std::unexpected("npm registry returned status 599 <unknown status code>")}),
    [](const auto& info) { return std::string(info.param.name); });

// A loopback registry that only counts who asked it.
struct CountingRegistry {
  LoopbackServer server;
  // Atomic because the handler raises it on a server thread while the test reads it on its own.
  std::atomic<int> asked{0};
  std::string path;
  explicit CountingRegistry(std::string latest = "0.9.1") {
    // Captures this object for the counter and the path, so a registry has to stay in place once
    // built. The version is copied because the parameter is gone after the constructor.
    server.routes().Get(R"(.*)", [this, latest](const httplib::Request& req, httplib::Response& res) {
      ++asked;
      path = req.target;
      res.set_content(ordered_json{{"latest", latest}}.dump(), "application/json");
    });
    server.start();
  }
};

// The order of precedence is shown by who gets asked: both registries answer with the same
// version, so the counters and the path tell them apart.
TEST(FetchNpmLatest, AsksTheRegistryNpmWouldUse) {
  InstallMachine m;
  CountingRegistry scoped, plain;
  m.env.set("npm_config_registry", plain.server.url("/mirror/"));

  // The plain registry setting, with its path.
  EXPECT_EQ(fetch_npm_latest(m.machine.where()), "0.9.1");
  // The registry's own path is kept in front of the query, and its trailing slash does not lead to
  // a double one.
  EXPECT_EQ(plain.path, "/mirror" + dist_tags);

  // The scope's setting in the user's npm configuration wins over it.
  test::write_file(m / "home/.npmrc", "@kelvorane-network:registry=" + scoped.server.url("") + "\n");
  EXPECT_EQ(fetch_npm_latest(m.machine.where()), "0.9.1");
  EXPECT_EQ(scoped.asked, 1);
  // Removed so that the next two requests can reach the scoped registry through the environment
  // alone.
  fs::remove(m / "home/.npmrc");

  // And from the environment, in any letter case, with "_" for "-".
  for (const char* name :
       {"NPM_CONFIG_@KELVORANE-NETWORK:REGISTRY", "npm_config_@kelvorane_network:registry"}) {
    // Lives for one round of the loop, so the second spelling is tried without the first still
    // being set.
    ScopedEnv scope{{name, scoped.server.url("/")}};
    EXPECT_EQ(fetch_npm_latest(m.machine.where()), "0.9.1");
  }
  // One request through the configuration file and one for each spelling of the variable make
  // three. The plain registry stays at its first request, so it was not consulted as a fallback.
  EXPECT_EQ(scoped.asked, 3);
  EXPECT_EQ(plain.asked, 1);
}

TEST(FetchNpmLatest, WithoutNpmOnlyTheEnvironmentTells) {
  InstallMachine m;
  SearchLocations no_npm = m.machine.where();
  // With no node folder and no search folders there is no npm to ask for its configuration. The
  // variable is also unset below, and the query then has to fail instead of assuming a default
  // registry.
  no_npm.node_binaries.clear();
  no_npm.path_folders.clear();
  CountingRegistry registry;
  m.env.set("npm_config_registry", std::nullopt);
  const auto unknown = fetch_npm_latest(no_npm);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "npm registry request failed: could not learn npm's registry: npm not found");
  // A mixed-case name must be recognised without npm's help. The URL has no trailing slash this
  // time and still leads to the same request path.
  m.env.set("Npm_Config_Registry", registry.server.url(""));
  EXPECT_EQ(fetch_npm_latest(no_npm), "0.9.1");
  EXPECT_EQ(registry.path, dist_tags);
}

// The closed address set by the machine is still in force, so the connection itself fails.
TEST(FetchNpmLatest, ARegistryThatIsDown) {
  InstallMachine m;
  const auto latest = fetch_npm_latest(m.machine.where());
  ASSERT_FALSE(latest.has_value());
  EXPECT_TRUE(latest.error().starts_with("npm registry request failed: ")) << latest.error();
}

// The 5 s run out before any answer, or in the middle of the body.
TEST(FetchNpmLatest, NoAnswerInTime) {
  InstallMachine m;
  LoopbackServer server;
  server.routes().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the request open, so the client's own time limit is what ends the fetch.
    server.wait_for_release();
    res.set_content("{}", "application/json");
  });
  server.start();
  m.env.set("npm_config_registry", server.url("/"));
  const auto latest = fetch_npm_latest(m.machine.where());
  // Comes before the assertions: a failing ASSERT leaves the test at once, and the handler would
  // still be waiting.
  server.release();
  ASSERT_FALSE(latest.has_value());
  EXPECT_TRUE(latest.error().starts_with("npm registry request failed: ")) << latest.error();
}

TEST(FetchNpmLatest, ABodyStillIncompleteAtTheLimit) {
  InstallMachine m;
  LoopbackServer server;
  server.routes().Get(R"(.*)", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes and delivers 10, so the client knows that more is to come and keeps
    // waiting.
    res.set_content_provider(100, "application/json",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(R"({"latest":)", 10);
                                 return true;
                               }
                               server.wait_for_release();
                               // Tells the server to give up on the rest of the body once the
                               // client's limit has passed.
                               return false;
                             });
  });
  server.start();
  m.env.set("npm_config_registry", server.url("/"));
  const auto latest = fetch_npm_latest(m.machine.where());
  server.release();
  ASSERT_FALSE(latest.has_value());
  // The status line and headers did arrive, so the failure is reported as an unreadable body and
  // not as a failed request, unlike the case above.
  EXPECT_TRUE(latest.error().starts_with("npm registry response was not JSON: ")) << latest.error();
}

// ---- check_cli_freshness ----

std::string describe(const CliFreshness& f) {
  // Flattens the three outcomes into one line, such as "update 0.9.0 -> 0.9.5", so that a table
  // can hold the expected outcome as text. The last line throws if the value were none of the
  // three.
  if (const auto* u = std::get_if<CliFreshness::UpdateNeeded>(&f.value))
    return "update " + u->installed + " -> " + u->target;
  if (const auto* u = std::get_if<CliFreshness::UpToDate>(&f.value)) return "up to date " + u->installed;
  return "unknown " + std::get<CliFreshness::Unknown>(f.value).detail;
}

struct FreshnessCase {
  const char* name;
  std::vector<std::string> output;  // the version query's lines
  int exit_code;
  std::optional<std::string> latest;  // none: the registry is down
  std::string outcome;                // a prefix of describe()
  bool asks_registry;
};
void PrintTo(const FreshnessCase& c, std::ostream* os) {
  *os << c.name;
}

class Freshness : public ::testing::TestWithParam<FreshnessCase> {};

// Runs the version query of the fake package and compares its answer with the registry's. Besides
// the outcome it checks that the registry is left alone when the installed version could not be
// read.
TEST_P(Freshness, Decides) {
  const FreshnessCase& c = GetParam();
  InstallMachine m;
  // Started in every case, but the setting points to it only when the case has a latest version.
  // Otherwise the closed address stays and the counter remains at 0.
  CountingRegistry registry(c.latest.value_or(""));
  if (c.latest) m.env.set("npm_config_registry", registry.server.url("/"));
  m.version_output(c.output, c.exit_code);
  const CliFreshness outcome =
      check_cli_freshness((m / "global/@kelvorane-network/node").native(), m.machine.where());
  EXPECT_TRUE(describe(outcome).starts_with(c.outcome)) << describe(outcome);
  // "Asks the registry" with a registry that is down still expects 0 here, because that request
  // goes to the closed address and not to this server.
  EXPECT_EQ(registry.asked, c.asks_registry && c.latest ? 1 : 0);
  const auto run = m.machine.only_run();
  EXPECT_EQ(run["argv"].back(), "--version");
  // The folder of the node in use must lead the probe's search path. The colon is part of the
  // compared text, so a folder whose name merely begins with "fixed" would not match.
  EXPECT_EQ(run["env"]["PATH"].get<std::string>().substr(0, (m / "fixed:").native().size()),
            (m / "fixed:").native());
}

// 0.8.97 is the floor. Below it an update is needed even without a registry, and the target is
// then the floor itself; with a registry the target is the latest, as in 0.8.96 -> 0.9.5. At or
// above the floor a silent registry gives "unknown" instead. An installed 0.9.2 against a latest
// of 0.9.1 is up to date, so nothing is downgraded. Colour codes and blanks around the version are
// ignored, but "node 0.9.1" is not a version line, and output from a failed run is not used.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Freshness,
    ::testing::Values(
        FreshnessCase{"AtTheFloor", {"0.8.97"}, 0, "0.8.97", "up to date 0.8.97", true},
        FreshnessCase{
            "LastBareLineWins", {"v0.9.1", "\x1b[32m 0.9.2 \x1b[0m"}, 0, "0.9.1", "up to date 0.9.2", true},
        FreshnessCase{
            "BelowTheFloorRegistryDown", {"0.8.96"}, 0, std::nullopt, "update 0.8.96 -> 0.8.97", true},
        FreshnessCase{"BelowTheFloorLatestAbove", {"0.8.96"}, 0, "0.9.5", "update 0.8.96 -> 0.9.5", true},
        FreshnessCase{"Newer", {"0.9.0"}, 0, "0.9.5", "update 0.9.0 -> 0.9.5", true},
        FreshnessCase{
            "RegistryDown", {"0.9.0"}, 0, std::nullopt, "unknown npm registry request failed: ", true},
        FreshnessCase{"PrintsNothing", {}, 0, "0.9.5", "unknown could not parse --version stdout: ", false},
        FreshnessCase{"NotBare",
                      {"node 0.9.1"},
                      0,
                      "0.9.5",
                      "unknown could not parse --version stdout: node 0.9.1\n",
                      false},
        FreshnessCase{"FailedExit", {"0.9.0"}, 3, "0.9.5", "unknown --version exit Some(3)", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckCliFreshness, TheDetailOfUnparsedOutputHoldsItsFirst200Characters) {
  InstallMachine m;
  std::string long_line;
  for (int i = 0; i < 150; ++i) long_line += "\xC3\xA9x";  // 300 characters, 450 bytes
  m.version_output({long_line});
  const auto outcome =
      check_cli_freshness((m / "global/@kelvorane-network/node").native(), m.machine.where());
  std::string first;
  // 100 rounds of two characters make 200 characters but 300 bytes. A limit counted in bytes would
  // stop after 200 bytes and fail this comparison.
  for (int i = 0; i < 100; ++i) first += "\xC3\xA9x";
  EXPECT_EQ(describe(outcome), "unknown could not parse --version stdout: " + first);
}

TEST(CheckCliFreshness, RunsBootstrapWhenThereIsOne) {
  InstallMachine m;
  CountingRegistry registry("0.8.97");
  m.env.set("npm_config_registry", registry.server.url("/"));
  const fs::path bootstrap = fs::path(KEL_TESTS_DIR) / "fake-node/package-bootstrap";
  for (const auto& [folder, entry] :
       {std::pair{fs::path(KEL_TESTS_DIR) / "fake-node/package", "dist/index.js"},
        std::pair{bootstrap, "dist/bootstrap.js"}}) {
    // The record is appended to by each run, and only_run() expects a single one.
    fs::remove(m / "record.jsonl");
    // No scenario is set, so both packages give the fake's built-in version, which equals the
    // latest tag served here.
    EXPECT_EQ(describe(check_cli_freshness(folder.native(), m.machine.where())), "up to date 0.8.97");
    EXPECT_EQ(m.machine.only_run()["argv"][1], (folder / entry).native());
  }
}

// The package is present but nothing can run it. That is an unknown freshness and not an error, so
// the caller can decide to keep the package.
TEST(CheckCliFreshness, NoNodeAnywhere) {
  InstallMachine m;
  SearchLocations no_node = m.machine.where();
  no_node.node_binaries.clear();
  no_node.path_folders.clear();
  EXPECT_EQ(describe(check_cli_freshness((m / "global/@kelvorane-network/node").native(), no_node)),
            "unknown node binary not found");
}

TEST(CheckCliFreshness, AProbePastItsLimitIsKilled) {
  InstallMachine m;
  CountingRegistry registry;
  m.env.set("npm_config_registry", registry.server.url("/"));
  // The probe starts a process of its own and then waits for a file that nobody creates, so it
  // cannot end before the limit.
  m.machine.scenario(
      ordered_json{{"--version",
                    {{"actions", ordered_json::array({{{"grandchild", ordered_json::object()}},
                                                      {{"waitFile", (m / "never").native()}}})}}}});
  const auto outcome = check_cli_freshness((m / "global/@kelvorane-network/node").native(), m.machine.where(),
                                           std::chrono::seconds(1));
  EXPECT_EQ(describe(outcome), "unknown --version probe timed out after 1s");
  EXPECT_EQ(registry.asked, 0);
  // Neither the probe nor what it started stays behind.
  const auto runs = m.machine.records("run");
  ASSERT_EQ(runs.size(), 1u);
  // The probe is our direct child and must have been waited for, not just killed, or it would
  // remain as a zombie.
  EXPECT_TRUE(test::reaped(runs[0]["pid"].get<pid_t>()));
  // The grandchild belongs to another parent, so its end may show a little later; it counts as
  // gone once it has disappeared or is a zombie.
  for (const auto& grandchild : m.machine.records("grandchild"))
    EXPECT_TRUE(eventually([&] { return test::process_gone(grandchild["pid"].get<pid_t>()); }));
}

TEST(CheckCliFreshness, AProbeEndedBySignal) {
  InstallMachine m;
  m.machine.scenario(ordered_json{
      {"--version", {{"actions", ordered_json::array({{{"waitFile", (m / "never").native()}}})}}}});
  // The check blocks until the probe ends, so it runs on another thread while this one looks for
  // the probe and kills it.
  auto outcome = std::async(std::launch::async, [&] {
    return check_cli_freshness((m / "global/@kelvorane-network/node").native(), m.machine.where());
  });
  // The process id is known only from the record the fake writes at its start. Killing before that
  // would have no target.
  ASSERT_TRUE(eventually([&] { return !m.machine.records().empty(); }));
  ASSERT_EQ(::kill(m.machine.records().front()["pid"].get<pid_t>(), SIGKILL), 0);
  // A process ended by a signal has no exit code, which is printed as None where a failing exit
  // shows Some(3).
  EXPECT_EQ(describe(outcome.get()), "unknown --version exit None");
}

// ---- install_kelvorane_node against a real registry ----

// A runtime archive whose node and npm are links to this machine's own.
std::string runtime_archive(const fs::path& folder) {
  const fs::path file = folder / "runtime.tar.xz";
  // The single top folder is named after the version and platform, matching the archive name used
  // by the download test.
  const std::string top = "node-v22.20.0-linux-x64/";
  test::write_archive(
      file, "tar.xz",
      {test::dir(top), test::dir(top + "bin/"), test::symlink(top + "bin/node", KEL_NODE_EXECUTABLE),
       test::symlink(top + "bin/npm", (fs::path(KEL_NODE_EXECUTABLE).parent_path() / "npm").native()),
       test::file(top + "README.md", "runtime\n")});
  // The bytes are returned so that the same content can be served over HTTP and hashed for the
  // expected checksum.
  return test::read_file(file).value();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  // Two digits for each byte: 10 has to become "0a", since "a" would shorten and shift the whole
  // text.
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// Node.js and npm can be found in these locations but the package cannot, so the freshness check
// has nothing to examine and no "upgrading" phase is reported.
TEST(InstallKelvoraneNode, AMissingPackageIsInstalledFromTheRegistry) {
  const auto& registry = test::LocalRegistry::shared();
  ASSERT_FALSE(registry.url().empty());
  InstallMachine m;
  m.env.set("npm_config_registry", registry.url());
  const auto answer = install_kelvorane_node(m.sink, InstallSteps{.where = m.machine.nowhere()});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The answer is the place where npm put the package, found by searching again after the install.
  EXPECT_EQ(*answer, m.installed_dir().native());
  EXPECT_EQ(m.installed_version(), "0.9.5");
  EXPECT_EQ(m.seen(), (Phases{{"starting", "Installing @kelvorane-network/node from npm registry..."},
                              {"complete", "Installation complete"}}));
}

TEST(InstallKelvoraneNode, AnOldPackageIsUpgraded) {
  const auto& registry = test::LocalRegistry::shared();
  ASSERT_FALSE(registry.url().empty());
  InstallMachine m;
  m.env.set("npm_config_registry", registry.url());
  // The fake package answers 0.8.97 and the registry offers 0.9.5, so the package found first is
  // out of date.
  const auto answer = install_kelvorane_node(m.sink, InstallSteps{.where = m.machine.where()});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The old package is still in its global folder, yet the answer is the new one under the home
  // prefix. That prefix must therefore be searched before the global folders.
  EXPECT_EQ(*answer, m.installed_dir().native());
  EXPECT_EQ(m.installed_version(), "0.9.5");
  EXPECT_EQ(m.seen(), (Phases{{"upgrading", "CLI v0.8.97 -> v0.9.5, upgrading..."},
                              {"starting", "Installing @kelvorane-network/node from npm registry..."},
                              {"complete", "Installation complete"}}));
}

TEST(InstallKelvoraneNode, AnUpToDatePackageIsLeftAlone) {
  const auto& registry = test::LocalRegistry::shared();
  ASSERT_FALSE(registry.url().empty());
  InstallMachine m;
  m.env.set("npm_config_registry", registry.url());
  // Makes the fake claim the registry's latest version, which is the one difference from the
  // upgrade test above.
  m.version_output({"0.9.5"});
  const auto answer = install_kelvorane_node(m.sink, InstallSteps{.where = m.machine.where()});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (m / "global/@kelvorane-network/node").native());
  EXPECT_EQ(m.seen(), (Phases{{"already-installed", "CLI already up-to-date (v0.9.5)"}}));
  EXPECT_FALSE(fs::exists(m / "home/.kelvorane/npm-global"));  // npm never ran
}

// An unknown freshness does not fail the call: a working package stays usable offline. The reason
// goes to standard error, while the page gets a neutral phase.
TEST(InstallKelvoraneNode, ARegistryThatIsDownLeavesTheInstalledPackageAlone) {
  InstallMachine m;
  test::StderrCapture diagnostics(m / "stderr.txt");
  const auto answer = install_kelvorane_node(m.sink, InstallSteps{.where = m.machine.where()});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, (m / "global/@kelvorane-network/node").native());
  EXPECT_EQ(m.seen(), (Phases{{"already-installed", "CLI present, freshness check skipped"}}));
  const std::string text = diagnostics.text();
  EXPECT_TRUE(text.starts_with("[install] freshness check failed: npm registry request failed: ")) << text;
  EXPECT_TRUE(text.ends_with("; keeping existing CLI\n")) << text;
  EXPECT_FALSE(fs::exists(m / "home/.kelvorane/npm-global"));
}

// Here the registry is just as silent as in the previous test, but 0.8.90 is below the floor of
// 0.8.97, so keeping the package is not an option and the update is attempted.
TEST(InstallKelvoraneNode, BelowTheFloorTheUpgradeGoesAheadWithoutTheRegistry) {
  InstallMachine m;
  m.version_output({"0.8.90"});
  const auto answer = install_kelvorane_node(m.sink, InstallSteps{.where = m.machine.where()});
  // npm itself then fails against the same registry.
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("npm install failed: ")) << answer.error();
  // No "complete" phase follows a failed install, so the last phase seen is "starting".
  EXPECT_EQ(m.seen(), (Phases{{"upgrading", "CLI v0.8.90 -> v0.8.97, upgrading..."},
                              {"starting", "Installing @kelvorane-network/node from npm registry..."}}));
}

TEST(InstallKelvoraneNode, ADownloadedRuntimeReportsItsPhasesInOrder) {
  const auto& registry = test::LocalRegistry::shared();
  ASSERT_FALSE(registry.url().empty());
  InstallMachine m;
  m.env.set("npm_config_registry", registry.url());
  // Built in the machine's temporary folder and read into memory, which has to outlive the
  // requests because the handler refers to it.
  const std::string bytes = runtime_archive(m / "tmp");
  LoopbackServer site;
  site.routes().Get(
      "/dist/v22.20.0/node-v22.20.0-linux-x64.tar.xz",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "application/x-xz"); });
  site.start();
  // The checksum is taken from the served bytes themselves. The runtime install compares the
  // download with it before anything is used.
  const NodeArchive archive{"22.20.0", site.url("/dist/v22.20.0/node-v22.20.0-linux-x64.tar.xz"), "tar.xz",
                            sha256_hex(bytes)};
  // No Node.js on this machine's search path: the runtime comes from the download.
  SearchLocations bare = m.machine.nowhere();
  // The search path is emptied as well as the list of binaries; otherwise the linked Node.js would
  // be found and npm would not have to come from the download.
  bare.node_binaries.clear();
  bare.path_folders.clear();
  InstallSteps steps{.where = bare, .ensure_runtime = [&](const InstallProgressSink& progress) {
                       // install_node_runtime is called directly here, so the hook takes the
                       // runtime lock that guards changes to the runtime folder.
                       std::lock_guard lock(NODE_RUNTIME_LOCK);
                       return install_node_runtime(archive, progress, true);
                     }};
  const auto answer = install_kelvorane_node(m.sink, steps);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, m.installed_dir().native());
  // The runtime's phases arrive through the same sink, ahead of npm's, which shows that the
  // runtime is ready before npm is run.
  EXPECT_EQ(m.seen(), (Phases{{"downloading-node", "Downloading Node.js v22.20.0 (~30 MB)..."},
                              {"node-ready", "Node.js v22.20.0 installed"},
                              {"starting", "Installing @kelvorane-network/node from npm registry..."},
                              {"complete", "Installation complete"}}));
}

// Three failures in the order the install meets them: no npm, no runtime, and no package
// afterwards. One machine serves all three, so its list of phases spans the calls.
TEST(InstallKelvoraneNode, EarlyFailures) {
  InstallMachine m;
  SearchLocations no_npm = m.machine.nowhere();
  // Node.js itself stays in place, so the first error is about npm alone.
  fs::remove(m / "fixed/npm");
  const auto without_npm = install_kelvorane_node(m.sink, InstallSteps{.where = no_npm});
  ASSERT_FALSE(without_npm.has_value());
  EXPECT_EQ(without_npm.error(),
            "npm not found alongside node binary. Reinstall Node.js to ensure npm is included.");

  const auto runtime_failed = install_kelvorane_node(
      m.sink, InstallSteps{.where = no_npm, .ensure_runtime = [](const InstallProgressSink&) {
                             return std::expected<fs::path, std::string>(
                                 std::unexpected(std::string("Node download HTTP 404 Not Found")));
                           }});
  ASSERT_FALSE(runtime_failed.has_value());
  // The runtime's own message is kept and gets a prefix that tells which step failed.
  EXPECT_EQ(runtime_failed.error(), "Node runtime setup failed: Node download HTTP 404 Not Found");
  // Both calls failed before npm was started, and "starting" is reported only once it is about to
  // run.
  EXPECT_TRUE(m.seen().empty());

  // An npm that claims success without installing anything.
  test::write_executable(m / "fixed/npm", "#!/bin/sh\nexit 0\n");
  // An exit code of 0 is not taken as proof: the package is searched for again, and its absence is
  // an error. "complete" is therefore reported after that search and not directly after npm.
  const auto not_found = install_kelvorane_node(m.sink, InstallSteps{.where = no_npm});
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error(),
            "Install reported success but @kelvorane-network/node not found. Try restarting the app.");
  EXPECT_EQ(m.seen(), (Phases{{"starting", "Installing @kelvorane-network/node from npm registry..."}}));
}

// Shows that installs are serialised. The first call is held in its runtime step while the second
// is started, and the combined order of phases tells whether they overlapped.
TEST(InstallKelvoraneNode, TwoCallsAtOnceRunOneAfterTheOther) {
  const auto& registry = test::LocalRegistry::shared();
  ASSERT_FALSE(registry.url().empty());
  InstallMachine m;
  m.env.set("npm_config_registry", registry.url());
  std::mutex order_mutex;
  std::vector<std::string> order;  // "<call> <phase>" in the order reported
  // The call's name is copied into the returned sink, because the parameter ends with this
  // function. The list and its mutex are shared by both sinks and live in the test.
  const auto sink_for = [&](std::string call) {
    return [&, call](const InstallProgress& p) {
      std::lock_guard lock(order_mutex);
      order.push_back(call + " " + p.phase);
    };
  };
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> runtime_calls{0};
  InstallSteps steps{.where = m.machine.nowhere(),
                     .ensure_runtime = [&](const InstallProgressSink& progress) {
                       // The increment is atomic and gives the old value, so exactly one call sees
                       // 0 and waits. A later call would go straight through.
                       if (runtime_calls++ == 0) released.wait();  // the first call waits here
                       return ensure_node_runtime(progress, m.machine.where());
                     }};
  auto first = std::async(std::launch::async, [&] { return install_kelvorane_node(sink_for("1"), steps); });
  // Once the counter is 1 the first call is inside its install and has found no package. Starting
  // the second earlier could let it become the first.
  ASSERT_TRUE(eventually([&] { return runtime_calls == 1; }));
  auto second = std::async(std::launch::async, [&] { return install_kelvorane_node(sink_for("2"), steps); });
  // It does not matter how far the second call has come by now. If it waits for the first or
  // starts late, it finds the finished package in both cases.
  go.set_value();
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // The second found what the first installed, and said so only after the first had finished.
  EXPECT_EQ(order, (std::vector<std::string>{"1 starting", "1 complete", "2 already-installed"}));
  // The second call did not need a runtime, since the package was found up to date before that
  // step. Two overlapping calls would both have found no package and raised this to 2.
  EXPECT_EQ(runtime_calls, 1);
}

TEST(InstallKelvoraneNodeCommand, SendsItsPhasesToThePage) {
  InstallMachine m;
  auto events = std::make_shared<test::EventLog>();
  Host host;
  // The log is held by a shared pointer copied into the callback, so it stays valid for as long as
  // the host keeps the callback.
  host.emit = [events](std::string_view name, ordered_json payload) {
    events->add(name, std::move(payload));
  };
  // The shipped search finds this machine's own package only through its home directory.
  test::make_symlink(fs::path(KEL_TESTS_DIR) / "fake-node/package",
                     m / "home/.kelvorane/npm-global/lib/node_modules/@kelvorane-network/node");
  test::StderrCapture diagnostics(m / "stderr.txt");
  // This entry takes no search locations or steps, so it uses the application's own. The machine's
  // home, search path and closed registry reach it through the environment.
  const auto answer = install_kelvorane_node_command(host);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, m.installed_dir().native());
  const auto sent = events->named("install-progress");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, which also fixes the order of the two fields; ordered_json keeps them as
  // they were inserted.
  EXPECT_EQ(sent[0].payload.dump(),
            R"({"phase":"already-installed","message":"CLI present, freshness check skipped"})");
}

}  // namespace
}  // namespace kel
