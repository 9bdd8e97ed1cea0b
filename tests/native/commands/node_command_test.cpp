/*
 * Checks the command that build_node_command composes for the node package, first as a value and
 * then by running it. Each test builds a Machine, links in a package and a Node.js where its case
 * needs them, and passes the machine's folders as the search locations. The fake node program
 * writes a JSON record of its arguments, environment and process details, which run() hands back
 * for comparison. The environment variables must be in place before the command is built, since
 * both the builder and the child read them.
 */
#include "commands/node_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/settings_store.h"
#include "support/rerun.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

const std::string missing_package =
    "ERR_CLI_MISSING: Could not locate @kelvorane-network/node. Expected it at ../node relative to this "
    "binary, "
    "globally installed via npm, or installed under ~/.kelvorane. Run install_kelvorane_node to fetch it.";
const std::string missing_node =
    "Could not find the `node` binary. Install Node.js (>=18) \u2014 e.g. `brew install node` \u2014 then "
    "relaunch "
    "Kelvorane Node.";

// A temporary machine: its fixed folders, home, data directory and PATH lie below one root, so
// that neither this machine's Node.js nor its packages are found unless a test puts them there.
// Variables the builder may set are inherited with recognisable values.
class Machine {
 public:
  // With the default false the session bus address names a socket path under the root that nobody
  // creates, so the settings code has to use the key in the settings file. Passing true keeps the
  // inherited address, which the credential store test needs inside its private session.
  explicit Machine(bool private_bus = false)
      : env_{{"HOME", (root_ / "home").native()},
             {"KELVORANE_HOME", (root_ / "kel").native()},
             {"KELVORANE_NODE_BIN", std::nullopt},
             {"PATH", (root_ / "path").native()},
             {"FAKE_NODE_RECORD", (root_ / "record.jsonl").native()},
             {"FAKE_NODE_SCENARIO", std::nullopt},
             {"KELVORANE_PASSPHRASE_FROM_STDIN", std::nullopt},
             {"OLLAMA_URL", "http://inherited:1"},
             {"LLM_PROVIDER", "inherited"},
             {"LLM_CLOUD_PROVIDER", std::nullopt},
             {"LLM_CLOUD_MODEL", std::nullopt},
             {"OPENAI_API_KEY", "inherited-key"},
             {"ANTHROPIC_API_KEY", std::nullopt},
             {"GEMINI_API_KEY", std::nullopt},
             {"KEL_TEST_MARK", "kept"}} {
    // Outside a private session the credential store is unreachable, never the desktop's.
    if (!private_bus) env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").native());
    env_.set("DISPLAY", std::nullopt);
    fs::create_directories(root_ / "home");
  }

  fs::path operator/(const std::string& below) const { return root_ / below; }

  // Replaces the built-in search folders with ones below the root. They name places that may be
  // empty: a test that links nothing there gets the "not found" answers.
  SearchLocations where() const {
    return SearchLocations{.path_folders = {(root_ / "fixed").native()},
                           .node_binaries = {root_ / "fixed/node"},
                           .global_module_roots = {(root_ / "global").native()},
                           .dev_package_dir = std::nullopt};
  }

  // The fake node program as the globally installed package.
  std::string install_package(const std::string& variant = "package") const {
    // The variant picks which fake package is linked, and with it the entry script the builder
    // should choose. The answer is the link's own path, not its target, because the command is
    // expected to name the script through the link.
    test::make_symlink(fs::path(KEL_TESTS_DIR) / "fake-node" / variant, package_dir());
    return package_dir().native();
  }
  fs::path package_dir() const { return root_ / "global/@kelvorane-network/node"; }

  // This machine's Node.js, reachable at `below`.
  fs::path install_node(const std::string& below) const {
    // The link leads to a real Node.js, so the fake package's script really runs. The program is
    // later compared with this link path, not with the executable behind it.
    test::make_symlink(KEL_NODE_EXECUTABLE, root_ / below);
    return root_ / below;
  }

  void write_settings(std::string_view text) const { test::write_file(root_ / "kel/ui-settings.json", text); }

  // Starts the command as a caller would (its own streams) and answers the fake node's record
  // of the run, with its exit code and standard output.
  json run(process::SpawnOptions command) const {
    // Overrides the streams in this copy of the command only. The builder leaves them inherited,
    // and the tests check that on the command before it is run.
    command.stdin_mode = process::Stdio::null;
    command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::pipe;
    auto child = process::spawn(command);
    if (!child) return {{"spawn_error", child.error()}};
    const auto output = process::collect(*child, std::nullopt, process::KillScope::child);
    const auto lines = test::read_file(root_ / "record.jsonl").value_or("");
    // Removed after reading so that a second run on the same machine would not find the first
    // run's record at the top.
    fs::remove(root_ / "record.jsonl");
    // Only the first line is parsed. A child that recorded nothing gives an empty object, to which
    // the exit code and output are still added, so a failed start can be diagnosed from its
    // standard error.
    json record = lines.empty() ? json::object() : json::parse(lines.substr(0, lines.find('\n')));
    // A child ended by a signal has no exit code and shows here as -1.
    record["exit"] = output.status.code.value_or(-1);
    record["stdout"] = output.out;
    record["stderr"] = output.err;
    return record;
  }

 private:
  // Declared before env_, whose initialiser builds its values from this path; members are
  // initialised in declaration order.
  TempDir root_;
  ScopedEnv env_;
};

// The entry script depends on what the package holds: the plain variant gives dist/index.js and
// the bootstrap variant dist/bootstrap.js. The caller's arguments follow it unchanged.
TEST(NodeCommand, EntryScriptAndArguments) {
  const struct {
    const char* variant;
    const char* script;
  } cases[] = {{"package", "/dist/index.js"}, {"package-bootstrap", "/dist/bootstrap.js"}};
  for (const auto& c : cases) {
    Machine machine;
    const std::string package = machine.install_package(c.variant);
    const fs::path node = machine.install_node("fixed/node");
    const auto command = build_node_command({"stake", "1.5"}, machine.where());
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, node);
    EXPECT_EQ(command->args, (std::vector<std::string>{package + c.script, "stake", "1.5"}));
    // Nothing of the caller's is decided here: no working directory, no group, inherited streams.
    EXPECT_EQ(command->cwd, std::nullopt);
    EXPECT_FALSE(command->new_process_group);
    EXPECT_EQ(command->stdin_mode, process::Stdio::inherit);
    EXPECT_EQ(command->stdout_mode, process::Stdio::inherit);
    EXPECT_EQ(command->stderr_mode, process::Stdio::inherit);

    const json record = machine.run(*command);
    EXPECT_EQ(record["exit"], 0) << record["stderr"];
    EXPECT_EQ(record["stdout"], "ok stake 1.5\n");
    EXPECT_EQ(record["argv"][1], package + c.script);
    // Four entries: the node executable, the script, "stake" and "1.5".
    EXPECT_EQ(record["argv"].size(), 4u);
    EXPECT_TRUE(record["entry"].get<std::string>().ends_with(c.script)) << record["entry"];
    // Same process group and working directory as the test itself, which confirms in the running
    // child what the unset fields promised above.
    EXPECT_EQ(record["pgid"], ::getpgrp());
    EXPECT_EQ(record["cwd"], fs::current_path().native());
  }
}

TEST(NodeCommand, SearchPathLedByTheExecutablesFolder) {
  Machine machine;
  machine.install_package();
  machine.install_node("fixed/node");
  const auto command = build_node_command({"--version"}, machine.where());
  ASSERT_TRUE(command) << command.error();
  // The folder of the chosen node comes first, then the augmented search path, so that programs
  // the child starts by name resolve to that same Node.js before another one.
  const std::string expected = (machine / "fixed").native() + ":" + augmented_path(machine.where());
  EXPECT_EQ(command->env.at("PATH"), expected);
  const json record = machine.run(*command);
  EXPECT_EQ(record["env"]["PATH"], expected);
  EXPECT_EQ(record["env"]["KEL_TEST_MARK"], "kept");  // the environment is inherited whole
}

// Which of the builder's variables the child sees, by the settings file (the credential store
// is unavailable here, so the file's key is the one read).
TEST(NodeCommand, SettingsBecomeEnvironment) {
  const std::vector<std::string> names = {"OLLAMA_URL",      "LLM_PROVIDER",   "LLM_CLOUD_PROVIDER",
                                          "LLM_CLOUD_MODEL", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                                          "GEMINI_API_KEY"};
  // The values the Machine constructor sets for these names. A name missing here is one the
  // constructor removes, so the child should not see it unless the settings add it.
  const std::map<std::string, std::optional<std::string>> inherited = {{"OLLAMA_URL", "http://inherited:1"},
                                                                       {"LLM_PROVIDER", "inherited"},
                                                                       {"OPENAI_API_KEY", "inherited-key"}};
  using Vars = std::map<std::string, std::optional<std::string>>;
  // Blank text counts as unset: a URL of spaces keeps the inherited one, and a model of spaces
  // switches off all the cloud variables, the key included. An empty key is different: it is
  // passed on as an empty OPENAI_API_KEY and hides the inherited one. The provider is matched
  // without regard to case but handed on as written, so "GOOGLE" selects GEMINI_API_KEY while
  // LLM_CLOUD_PROVIDER stays "GOOGLE". For "acme" no key variable is known, so the key "k" goes
  // nowhere.
  const struct Case {
    const char* name;
    std::optional<std::string> file;
    Vars changed;  // differences from the inherited values
  } cases[] = {
      {"no settings file", std::nullopt, {}},
      {"cloud provider with an empty key",
       R"({"ollamaUrl":" http://h:1 ","llmProvider":"OpenAI","llmModelSlug":"gpt-4o","llmApiKey":""})",
       {{"OLLAMA_URL", "http://h:1"},
        {"LLM_PROVIDER", "cloud"},
        {"LLM_CLOUD_PROVIDER", "OpenAI"},
        {"LLM_CLOUD_MODEL", "gpt-4o"},
        {"OPENAI_API_KEY", ""}}},
      {"Ollama in any case",
       R"({"ollamaUrl":"   ","llmProvider":" Ollama ","llmModelSlug":"m","llmApiKey":"k"})",
       {}},
      {"no model", R"({"llmProvider":"openai","llmModelSlug":"  ","llmApiKey":"k"})", {}},
      {"provider outside the table",
       R"({"llmProvider":"acme","llmModelSlug":"m1","llmApiKey":"k"})",
       {{"LLM_PROVIDER", "cloud"}, {"LLM_CLOUD_PROVIDER", "acme"}, {"LLM_CLOUD_MODEL", "m1"}}},
      {"trimmed provider and model, untrimmed key",
       R"({"llmProvider":" anthropic ","llmModelSlug":" claude-x\t","llmApiKey":" sk-1 "})",
       {{"LLM_PROVIDER", "cloud"},
        {"LLM_CLOUD_PROVIDER", "anthropic"},
        {"LLM_CLOUD_MODEL", "claude-x"},
        {"ANTHROPIC_API_KEY", " sk-1 "}}},
      {"key table in ASCII lower case",
       R"({"llmProvider":"GOOGLE","llmModelSlug":"g1","llmApiKey":"gk"})",
       {{"LLM_PROVIDER", "cloud"},
        {"LLM_CLOUD_PROVIDER", "GOOGLE"},
        {"LLM_CLOUD_MODEL", "g1"},
        {"GEMINI_API_KEY", "gk"}}},
  };
  // A new machine for each case, so that one case's settings file cannot reach the next.
  for (const auto& c : cases) {
    Machine machine;
    machine.install_package();
    machine.install_node("fixed/node");
    if (c.file) machine.write_settings(*c.file);
    const auto command = build_node_command({"chain-info"}, machine.where());
    ASSERT_TRUE(command) << command.error();
    const json record = machine.run(*command);
    for (const auto& name : names) {
      std::optional<std::string> expected;
      // The inherited value is the starting point and the case's difference replaces it. For "no
      // model", OPENAI_API_KEY is therefore still expected to be "inherited-key".
      if (auto it = inherited.find(name); it != inherited.end()) expected = it->second;
      if (auto it = c.changed.find(name); it != c.changed.end()) expected = it->second;
      const json& env = record["env"];
      // An absent variable and an empty one are kept apart: absent gives no value, which does not
      // equal "".
      const std::optional<std::string> seen =
          env.contains(name) ? std::optional(env[name].get<std::string>()) : std::nullopt;
      EXPECT_EQ(seen, expected) << c.name << ": " << name;
    }
  }
}

// When both are missing the package is the one reported, so the search for the package decides
// before the search for Node.js. The texts are compared whole because they are what the user
// reads.
TEST(NodeCommand, Failures) {
  const struct Case {
    const char* name;
    bool package;
    bool node;
    std::string error;
  } cases[] = {
      {"no package and no Node.js", false, false, missing_package},
      {"no package", false, true, missing_package},
      {"no Node.js and no runtime", true, false, missing_node},
  };
  for (const auto& c : cases) {
    Machine machine;
    if (c.package) machine.install_package();
    if (c.node) machine.install_node("fixed/node");
    const auto command = build_node_command({"start"}, machine.where());
    ASSERT_FALSE(command) << c.name;
    EXPECT_EQ(command.error(), c.error) << c.name;
  }
}

TEST(NodeCommand, ApplicationRuntimeWhenNoNodeElsewhere) {
  Machine machine;
  machine.install_package();
  const fs::path bundled = machine.install_node("kel/node/bin/node");
  // Guards the premise: the builder's own idea of the bundled runtime, taken from KELVORANE_HOME,
  // must be the place where the link was just made. Nothing is linked at fixed/node here, so the
  // bundled one is the remaining choice.
  ASSERT_EQ(bundled, bundled_node_bin_path());
  const auto command = build_node_command({"--version"}, machine.where());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(command->program, bundled);
  const json record = machine.run(*command);
  EXPECT_EQ(record["exit"], 0) << record["stderr"];
  EXPECT_TRUE(
      record["env"]["PATH"].get<std::string>().starts_with((machine / "kel/node/bin").native() + ":"));
}

// The key the credential store holds reaches the child, not the file's.
TEST(NodeCommand, KeyFromTheCredentialStore) {
  // The test needs a session with an unlocked secret service, so its body runs in a second run of
  // the test; when that has been done here, nothing is left to check.
  if (test::rerun_in_private_session(test::SecretService::unlocked)) return;
  Machine machine(true);
  machine.install_package();
  machine.install_node("fixed/node");
  ASSERT_TRUE(set_ui_settings({"", "openai", "gpt-4o", "sk-from-store"}));
  // Saving must have kept the key out of the settings file. Otherwise the last check could pass
  // with a key read from the file and prove nothing about the store.
  ASSERT_EQ(test::read_file(machine / "kel/ui-settings.json").value_or("").find("sk-from-store"),
            std::string::npos);
  const auto command = build_node_command({"chain-info"}, machine.where());
  ASSERT_TRUE(command) << command.error();
  EXPECT_EQ(machine.run(*command)["env"]["OPENAI_API_KEY"], "sk-from-store");
}

}  // namespace
}  // namespace kel
