/*
 * Exercises four machine probes against controlled surroundings: system facts from a fake file
 * tree, the JSON record built from them, the coordinator's capacity answer over HTTP, and the
 * docking tools found on disk. A Machine sets the environment variables first, then a test writes
 * files, scripts or a loopback route, calls one function and compares its answer or error text.
 * Folders to search are passed in through where(), while the coordinator's address travels only
 * through COORDINATOR_URL, so that must be set before the call. Table-driven cases cover the
 * parsing rules; single tests cover the behaviour that needs its own server or file setup.
 */
#include "commands/machine_checks.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::ScopedEnv;
using test::TempDir;
using test::write_executable;
using test::write_file;

// A machine of its own: home, PATH and one program folder below a temporary root.
struct Machine {
  // Must stay above env: members are built in declaration order, and env's initialisers already
  // ask root for its path.
  TempDir root;
  // PATH names a folder that stays empty, apart from bin, so a tool lookup through PATH instead of
  // where() would find nothing. The fake scripts still run because they name /bin/sh in full and
  // use only shell built-ins.
  ScopedEnv env{{"HOME", (root / "home").native()},
                {"PATH", (root / "path").native()},
                {"TMPDIR", std::nullopt},
                {"COORDINATOR_URL", std::nullopt}};
  Machine() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "bin");
    fs::create_directories(root / "path");
    // TMPDIR moves below the root only here, once the root exists, so temporary files made during
    // a test land in the folder that belongs to it.
    env.set("TMPDIR", root.path().native());
  }
  // Only bin is searched; the other sources are empty, so a tool is found exactly when the test
  // has put something of that name there.
  SearchLocations where() const {
    return SearchLocations{.path_folders = {(root / "bin").native()},
                           .node_binaries = {},
                           .global_module_roots = {},
                           .dev_package_dir = std::nullopt};
  }
};

// ---- system_info ----

struct SystemCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // below the root
  const char* os;
  const char* cpu_model;
  std::uint32_t cores;
  // Total memory in kB divided by 1048576, not rounded.
  double ram_gb;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of dumping the struct's bytes.
void PrintTo(const SystemCase& c, std::ostream* os) {
  *os << c.name;
}

// Two processor blocks, so the expected core count is 2. The case table keeps a raw pointer into
// this string, so it has to live at namespace scope and stay unmodified.
const std::string two_cpus =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
    "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n";

class SystemInfoCases : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemInfoCases, ReadsTheMachine) {
  const SystemCase& c = GetParam();
  Machine machine;
  // The fake tree sits in its own folder, which exists even for the case without files; that case
  // therefore tests missing files, not a missing root.
  const fs::path root = machine.root / "sys";
  fs::create_directories(root);
  for (const auto& [file, text] : c.files) write_file(root / file, text);
  const SystemInfo info = read_system_info(root, machine.where());
  EXPECT_EQ(info.os, c.os);
  EXPECT_EQ(info.cpu_model, c.cpu_model);
  EXPECT_EQ(info.cpu_cores, c.cores);
  EXPECT_DOUBLE_EQ(info.ram_gb, c.ram_gb);
  EXPECT_FALSE(info.has_ollama);
}

// The system text is NAME, a blank and VERSION_ID, with os-release preferred over lsb-release and
// PRETTY_NAME not used. The blank stays when there is no version, hence "Arch Linux " and "Unknown
// ". An empty model name gives "", while a missing one gives "Unknown". Memory: 16777216 / 1048576
// = 16.0 and 7812500 / 1048576 = 7.450580596923828; without meminfo it is 0.
INSTANTIATE_TEST_SUITE_P(
    SystemFiles, SystemInfoCases,
    ::testing::Values(
        SystemCase{"OsReleaseQuoted",
                   {{"etc/os-release",
                     "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                     "VERSION_ID=\"12\"\nID=debian\n"},
                    {"etc/lsb-release", "DISTRIB_ID=Other\nDISTRIB_RELEASE=1\n"},
                    {"proc/cpuinfo", two_cpus.c_str()},
                    {"proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n"}},
                   "Debian GNU/Linux 12",
                   "Intel(R) Xeon(R) CPU @ 2.20GHz",
                   2,
                   16.0},
        SystemCase{"LsbReleaseOnly",
                   {{"etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\nDISTRIB_CODENAME=jammy\n"},
                    {"proc/meminfo", "MemTotal:        7812500 kB\n"}},
                   "Ubuntu 22.04",
                   "Unknown",
                   0,
                   7.450580596923828},
        SystemCase{"NameWithoutVersion",
                   {{"etc/os-release", "NAME=Arch Linux\nID=arch\n"},
                    {"proc/cpuinfo", "processor\t: 0\nmodel name\t: \n"}},
                   "Arch Linux ",
                   "",
                   1,
                   0.0},
        SystemCase{"NothingToRead", {}, "Unknown ", "Unknown", 0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SystemInfo, AnswersTheRecordInItsKeyOrder) {
  Machine machine;
  fs::create_directories(machine.root / "bin/ollama");  // a directory counts
  // No file root is passed here, so the figures come from the host running the test and can only
  // be checked for being above zero.
  const auto answer = system_info(machine.where());
  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "cpuModel", "cpuCores", "ramGb", "gpuType", "gpuVramGb",
                                            "recommendedTier", "hasOllama"}));
  // Checks the stored number type as well: a count kept as a signed integer or a double would fail
  // here.
  EXPECT_TRUE((*answer)["cpuCores"].is_number_unsigned());
  EXPECT_GT((*answer)["cpuCores"].get<std::uint32_t>(), 0u);
  EXPECT_GT((*answer)["ramGb"].get<double>(), 0.0);
  EXPECT_TRUE((*answer)["gpuType"].is_null());
  EXPECT_TRUE((*answer)["gpuVramGb"].is_null());
  EXPECT_EQ((*answer)["recommendedTier"], 0);
  EXPECT_EQ((*answer)["hasOllama"], true);
}

// ---- check_capacity ----

struct CapacityCase {
  const char* name;
  int status;
  const char* body;
  std::optional<ordered_json> answer;  // else the error begins with `error`
  // Compared as a prefix, so a case can leave out wording that comes from the JSON parser. Not
  // looked at when answer is set.
  const char* error;
};
void PrintTo(const CapacityCase& c, std::ostream* os) {
  *os << c.name;
}

class CapacityCases : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(CapacityCases, AsksTheCoordinator) {
  const CapacityCase& c = GetParam();
  Machine machine;
  test::LoopbackServer server;
  std::string asked;
  // The route is registered before start(), and the path is recorded so the test can prove that
  // the request really arrived, in error cases too.
  server.routes().Get("/peer/capacity", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.path;
    res.status = c.status;
    res.set_content(c.body, "application/json");
  });
  server.start();
  // Blanks around the endpoint are trimmed.
  machine.env.set("COORDINATOR_URL", "  " + server.url("") + " ");
  const auto answer = check_capacity();
  if (c.answer) {
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // Comparing the dumped text pins the key order and the number form: 5 and 5.0 are equal as
    // JSON values but differ as text.
    EXPECT_EQ(answer->dump(), c.answer->dump());
  } else {
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
  }
  EXPECT_EQ(asked, "/peer/capacity");
}

// A status other than 200 decides the error before the body matters: "busy" is not JSON, yet the
// 503 message is expected. On 200, unknown keys are dropped and the rest come back as limit,
// current, accepting whatever order they were sent in. A repeated key is an error, not a case of
// the last value winning, and -1 and 1.5 are refused because the counts must be unsigned integers.
INSTANTIATE_TEST_SUITE_P(
    CoordinatorAnswers, CapacityCases,
    ::testing::Values(
        CapacityCase{"Accepting", 200, R"({"limit":100,"current":42,"accepting":true})",
                     ordered_json{{"limit", 100}, {"current", 42}, {"accepting", true}}, ""},
        CapacityCase{"ExtraKeyInAnyOrder", 200, R"({"accepting":false,"note":"x","current":5,"limit":5})",
                     ordered_json{{"limit", 5}, {"current", 5}, {"accepting", false}}, ""},
        CapacityCase{"ServiceUnavailable", 503, "busy", std::nullopt,
                     "coord returned status 503 Service Unavailable"},
        CapacityCase{"UnknownStatus", 599, "", std::nullopt,
                     "coord returned status 599 <unknown status code>"},
        CapacityCase{"WithoutAccepting", 200, R"({"limit":1,"current":0})", std::nullopt,
                     "invalid capacity response: missing field `accepting`"},
        CapacityCase{"RepeatedKey", 200, R"({"limit":1,"limit":2,"current":0,"accepting":true})",
                     std::nullopt, "invalid capacity response: duplicate field `limit`"},
        CapacityCase{"NegativeNumber", 200, R"({"limit":-1,"current":0,"accepting":true})", std::nullopt,
                     "invalid capacity response: invalid value: integer `-1`, expected u64"},
        CapacityCase{"FractionalNumber", 200, R"({"limit":1.5,"current":0,"accepting":true})", std::nullopt,
                     "invalid capacity response: invalid type: floating point `1.5`, expected u64"},
        CapacityCase{"NotJson", 200, "<html>", std::nullopt, "invalid capacity response: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckCapacity, NoCoordinatorListening) {
  Machine machine;
  std::string url;
  {
    test::LoopbackServer closed;  // its port is free again once it has stopped
    closed.start();
    // The address is copied out while the server still exists, because only the string outlives
    // this block.
    url = closed.url("");
  }
  machine.env.set("COORDINATOR_URL", url);
  const auto answer = check_capacity();
  ASSERT_FALSE(answer.has_value());
  // The connection fails before there is a status or body, so the message carries the network
  // prefix and not the capacity response one.
  EXPECT_TRUE(answer.error().starts_with("network error: ")) << answer.error();
}

TEST(CheckCapacity, AnEndpointWithATrailingSlashAsksTwoSlashes) {
  Machine machine;
  test::LoopbackServer server;
  std::string asked;
  // Catches every GET path, since a route for /peer/capacity would not match the doubled slash and
  // the test could not see what was asked.
  server.routes().Get(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.path;
    res.set_content(R"({"limit":1,"current":1,"accepting":false})", "application/json");
  });
  server.start();
  machine.env.set("COORDINATOR_URL", server.url("/"));
  EXPECT_TRUE(check_capacity().has_value());
  // The endpoint is joined as it stands: a base ending in "/" plus "/peer/capacity" gives
  // "//peer/capacity".
  EXPECT_EQ(asked, "//peer/capacity");
}

// The two ways of running out of the 5 s: before any answer, and in the middle of the body.
TEST(CheckCapacity, NoAnswerWithinTheLimitIsANetworkError) {
  Machine machine;
  test::LoopbackServer server;
  server.routes().Get("/peer/capacity", [&](const httplib::Request&, httplib::Response& res) {
    // Holds the reply back until the client has given up, so the time limit alone ends the call.
    server.wait_for_release();
    res.set_content("{}", "application/json");
  });
  server.start();
  machine.env.set("COORDINATOR_URL", server.url(""));
  const auto answer = check_capacity();
  // Released before the assertions, because a failing ASSERT leaves the function at once and the
  // handler would still be waiting while the server is torn down.
  server.release();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("network error: ")) << answer.error();
}

TEST(CheckCapacity, ABodyStillIncompleteAtTheLimitIsInvalid) {
  Machine machine;
  test::LoopbackServer server;
  server.routes().Get("/peer/capacity", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 100 bytes but sends only the 9 of {"limit": and then stalls. Status and headers
    // have arrived by then, so running out of time counts as an unreadable body, not as a network
    // error.
    res.set_content_provider(100, "application/json",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(R"({"limit":)", 9);
                                 return true;
                               }
                               server.wait_for_release();
                               // Returning false ends the transfer without the remaining 91 bytes.
                               return false;
                             });
  });
  server.start();
  machine.env.set("COORDINATOR_URL", server.url(""));
  const auto answer = check_capacity();
  server.release();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().starts_with("invalid capacity response: ")) << answer.error();
}

// ---- docking_capabilities ----

struct DockingCase {
  const char* name;
  const char* vina;                   // script body, or null for no program
  const char* obabel;                 // script body, or null for no program
  ordered_json answer_without_paths;  // the answer with the two paths left out
};
void PrintTo(const DockingCase& c, std::ostream* os) {
  *os << c.name;
}

class DockingCases : public ::testing::TestWithParam<DockingCase> {};

TEST_P(DockingCases, ProbesTheTools) {
  const DockingCase& c = GetParam();
  Machine machine;
  // A null body writes no file at all, which is how a case says that the tool is not installed.
  if (c.vina) write_executable(machine.root / "bin/vina", std::string("#!/bin/sh\n") + c.vina);
  if (c.obabel) write_executable(machine.root / "bin/obabel", std::string("#!/bin/sh\n") + c.obabel);
  const auto answer = docking_capabilities(machine.where());
  ASSERT_TRUE(answer.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"vina_available", "vina_path", "vina_version", "obabel_available",
                                            "obabel_path", "obabel_version"}));
  const auto path_of = [&](const char* tool, bool present) {
    return present ? ordered_json((machine.root / "bin" / tool).native()) : ordered_json(nullptr);
  };
  EXPECT_EQ((*answer)["vina_path"], path_of("vina", c.vina != nullptr));
  EXPECT_EQ((*answer)["obabel_path"], path_of("obabel", c.obabel != nullptr));
  // The paths hold the temporary root, which a static table cannot know, so they are checked above
  // and removed here. Erasing keeps the order of the remaining keys, so the text comparison still
  // holds.
  ordered_json rest = *answer;
  rest.erase("vina_path");
  rest.erase("obabel_path");
  EXPECT_EQ(rest.dump(), c.answer_without_paths.dump());
}

// Keys must be listed in the order the answer uses, since the result is compared as text. Passing
// nullptr for a version becomes JSON null.
ordered_json docking(bool vina, ordered_json vina_version, bool obabel, ordered_json obabel_version) {
  return ordered_json{{"vina_available", vina},
                      {"vina_version", std::move(vina_version)},
                      {"obabel_available", obabel},
                      {"obabel_version", std::move(obabel_version)}};
}

// Vina's version counts only when the program exits with 0 and prints something other than blanks;
// otherwise it is null although the tool stays available. Obabel's exit status is ignored: its
// first line on standard error wins over standard output, even with exit 4. Surrounding blanks and
// a carriage return are trimmed. The exit 9 guards make a script fail without output unless it
// gets --version or -V. Octal 377 is byte 0xFF, never valid in UTF-8, so it turns into U+FFFD, the
// bytes EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    DockingTools, DockingCases,
    ::testing::Values(
        DockingCase{"Neither", nullptr, nullptr, docking(false, nullptr, false, nullptr)},
        DockingCase{"BothReportVersions",
                    "[ \"$1\" = --version ] || exit 9\nprintf '  AutoDock Vina 1.2.5 \\n\\n'\n",
                    "[ \"$1\" = -V ] || exit 9\necho 'Open Babel 3.1.1 -- Oct  1 2020'\n",
                    docking(true, "AutoDock Vina 1.2.5", true, "Open Babel 3.1.1 -- Oct  1 2020")},
        DockingCase{"VinaFailsAfterPrinting", "echo 'AutoDock Vina 1.2.5'\nexit 1\n", nullptr,
                    docking(true, nullptr, false, nullptr)},
        DockingCase{"VinaPrintsOnlyBlanks", "echo '   '\n", nullptr, docking(true, nullptr, false, nullptr)},
        DockingCase{"VinaKilledBySignal", "echo 'AutoDock Vina'\nkill -9 $$\n", nullptr,
                    docking(true, nullptr, false, nullptr)},
        DockingCase{"ObabelWarningOnStandardErrorWins", nullptr,
                    "printf '  *** Warning: no data dir ***\\r\\nsecond line\\n' >&2\n"
                    "echo 'Open Babel 3.1.1'\nexit 4\n",
                    docking(false, nullptr, true, "*** Warning: no data dir ***")},
        DockingCase{"ObabelCarriageReturnLine", nullptr, "printf 'Open Babel 2.4.1\\r\\nmore\\n'\n",
                    docking(false, nullptr, true, "Open Babel 2.4.1")},
        DockingCase{"ObabelSilent", nullptr, "exit 0\n", docking(false, nullptr, true, nullptr)},
        DockingCase{"InvalidUtf8IsReplaced", "printf 'Vina \\377 1\\n'\n", nullptr,
                    docking(true, "Vina \xEF\xBF\xBD 1", false, nullptr)}),
    [](const auto& info) { return std::string(info.param.name); });

// Being available depends on the name existing in a searched folder, not on being able to run it.
// A directory and a plain text file both count as found, and the failed start shows only as a null
// version, not as an error of the whole call.
TEST(DockingCapabilities, AToolThatCannotBeStartedHasNoVersion) {
  Machine machine;
  fs::create_directories(machine.root / "bin/vina");  // found, but not a program
  test::write_file(machine.root / "bin/obabel", "not executable");
  const auto answer = docking_capabilities(machine.where());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["vina_available"], true);
  EXPECT_EQ((*answer)["vina_path"], (machine.root / "bin/vina").native());
  EXPECT_TRUE((*answer)["vina_version"].is_null());
  EXPECT_EQ((*answer)["obabel_available"], true);
  EXPECT_TRUE((*answer)["obabel_version"].is_null());
}

}  // namespace
}  // namespace kel
