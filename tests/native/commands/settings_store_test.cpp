/*
 * Checks how the UI settings are parsed, merged, saved and read back, with the LLM key kept apart
 * in a credential store. Most tests go through set_ui_settings and get_ui_settings, then look at
 * the file, the stored key and the captured warnings from outside. Everything depends on
 * KELVORANE_HOME, so a fixture or helper points it at a temporary folder before the first call.
 * Tests without a real store run in this process with a dead session bus, while those that need a
 * given keyring state rerun themselves in a private session.
 */
#include "commands/settings_store.h"

#include <gtest/gtest.h>
#include <kelvorane/build_settings.h>
#include <unistd.h>

#include <thread>

#include "platform/credential_store.h"
#include "platform/strict_json.h"
#include "platform/text.h"
#include "support/log_capture.h"
#include "support/rerun.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
// Records reach the page with their keys in a fixed order, so comparisons are order-sensitive.
using json = nlohmann::ordered_json;
using test::ScopedEnv;
using test::SecretService;
using test::TempDir;

// The error text of an answer, or a marker when it succeeded.
struct ErrorText {};
// Writing `answer | error_text` lets one EXPECT_EQ cover both outcomes: an unexpected success
// shows up as "(success)" in the failure output.
constexpr ErrorText error_text;
template <typename T>
std::string operator|(const std::expected<T, std::string>& answer, ErrorText) {
  // The error is read only when there is no value, since calling error() on a successful
  // std::expected is undefined.
  return answer ? std::string("(success)") : answer.error();
}

// The exact bytes expected on disk: two-space indent, fixed key order, no final newline and an
// empty llmApiKey. The values go in without JSON escaping, so this suits only texts that need
// none.
std::string pretty(std::string_view url, std::string_view provider, std::string_view slug) {
  return fmt::format(
      "{{\n  \"ollamaUrl\": \"{}\",\n  \"llmProvider\": \"{}\",\n  \"llmModelSlug\": \"{}\",\n"
      "  \"llmApiKey\": \"\"\n}}",
      url, provider, slug);
}

// Builds the expected answer. Unlike the file form above, it takes a key, because answers to the
// page carry the key while the saved file does not.
json record(std::string_view url, std::string_view provider, std::string_view slug, std::string_view key) {
  return {{"ollamaUrl", url}, {"llmProvider", provider}, {"llmModelSlug", slug}, {"llmApiKey", key}};
}

// Keeps only the warnings logged by the commands module, so other log lines cannot disturb the
// counts that the tests compare.
std::vector<std::string> warnings(const test::LogCapture& log) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.starts_with("warning|kelvorane_node_ui_lib::commands|")) found.push_back(line);
  }
  return found;
}

// Looks into the credential store directly, not through the settings code. A store that cannot be
// opened, a failed read and a missing entry all give nullopt, so an empty result alone does not
// tell them apart.
std::optional<std::string> stored_key() {
  auto entry = credential::open(settings::project_name, api_key_account);
  if (!entry) return std::nullopt;
  auto text = credential::read_text(*entry);
  return text ? *text : std::nullopt;
}

// A fresh data directory (not created yet) below a temporary folder.
class SettingsFiles {
 public:
  // The folder name comes from dir_, so dir_ has to stay declared before env_: members are built
  // in declaration order, whatever the initializer list says.
  SettingsFiles() : env_{{"KELVORANE_HOME", (dir_ / "data/kel").native()}} {}
  fs::path data() const { return dir_ / "data/kel"; }
  fs::path file() const { return data() / "ui-settings.json"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Tests that run in this process see a session bus address that leads nowhere, so they can
// never reach the desktop's real keyring: the credential store is simply unavailable.
class SettingsNoBus : public ::testing::Test {
 protected:
  // files_ is declared first because the bus address is built from its folder. Nothing creates
  // "no-bus", so a connection to that socket path fails.
  SettingsNoBus()
      : env_{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (files_.dir() / "no-bus").native()},
             {"DISPLAY", std::nullopt}} {}
  SettingsFiles files_;
  ScopedEnv env_;
  test::LogCapture log_;
};

// Parsing has no error result: input it cannot accept gives four empty texts. One bad value drops
// the whole record, so a null endpoint also loses the valid provider "p" beside it. Unknown keys
// may even repeat, but a repeated known key is refused. An array is read by position and may be
// short, yet a fifth element empties everything.
TEST(SettingsParse, Lenient) {
  const json empty = record("", "", "", "");
  const struct {
    const char* name;
    std::string bytes;
    json expected;
  } cases[] = {
      {"all four", R"({"ollamaUrl":"http://h:1","llmProvider":"openai","llmModelSlug":"m","llmApiKey":"k"})",
       record("http://h:1", "openai", "m", "k")},
      {"only the endpoint", R"({"ollamaUrl":"http://h:1"})", record("http://h:1", "", "", "")},
      {"other keys ignored", R"({"x":[1,{"y":null}],"llmProvider":"p","x":2})", record("", "p", "", "")},
      {"white space around", " \n\t{\"llmModelSlug\":\"m\"}\r\n ", record("", "", "m", "")},
      {"array form", R"(["u","p"])", record("u", "p", "", "")},
      {"array of four", R"(["u","p","m","k"])", record("u", "p", "m", "k")},
      {"empty array", "[]", empty},
      {"array of five", R"(["u","p","m","k","x"])", empty},
      {"array with a number", R"(["u",1])", empty},
      {"empty file", "", empty},
      {"not UTF-8", "{\"ollamaUrl\":\"h\xff\"}", empty},
      {"not JSON", "{ollamaUrl: 1}", empty},
      {"a number", "5", empty},
      {"a text", R"("http://h:1")", empty},
      {"null value", R"({"ollamaUrl":null,"llmProvider":"p"})", empty},
      {"number value", R"({"llmProvider":"p","llmApiKey":5})", empty},
      {"repeated key", R"({"llmProvider":"p","llmProvider":"q"})", empty},
      {"trailing text", R"({"llmProvider":"p"} x)", empty},
      {"two values", R"({"llmProvider":"p"}{})", empty},
      {"unicode escapes", R"({"llmProvider":"\u00e9\ud83d\ude00"})", record("", "\u00e9\U0001F600", "", "")},
  };
  // Comparing as ordered JSON checks the key order along with the values.
  for (const auto& c : cases) EXPECT_EQ(json(to_json(parse_ui_settings(c.bytes))), c.expected) << c.name;
}

TEST(UiSettingsRecord, KeysReachThePageInTheirOrder) {
  const auto record = to_json(UiSettings{"http://localhost:11434", "openai", "gpt", ""});
  std::vector<std::string> keys;
  // Walks the record in its stored order, so a change to a sorted JSON type would fail here:
  // "llmApiKey" would then come first.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ollamaUrl", "llmProvider", "llmModelSlug", "llmApiKey"}));
}

TEST(SettingsParse, WrittenFormReadsBack) {
  // The provider holds a quote, a backslash and a line feed, which must be escaped in the file,
  // while the accented letter is written as it is.
  const UiSettings settings{"http://h:1", "pr\"o\\v\n", "sl\u00e9ug", ""};
  const std::string text = serialize_ui_settings(settings);
  EXPECT_EQ(text,
            "{\n  \"ollamaUrl\": \"http://h:1\",\n  \"llmProvider\": \"pr\\\"o\\\\v\\n\",\n"
            "  \"llmModelSlug\": \"sl\u00e9ug\",\n  \"llmApiKey\": \"\"\n}");
  // The key is empty on purpose here, because the written form has an empty key field and a filled
  // one could not be compared after reading back.
  EXPECT_EQ(parse_ui_settings(text), settings);
}

TEST_F(SettingsNoBus, EndpointRules) {
  const struct {
    const char* url;
    std::optional<std::string> error;  // none: accepted, as the trimmed text
  } cases[] = {
      {"localhost:11434", "Ollama URL must start with http:// or https://"},
      {"HTTP://localhost:11434", "Ollama URL must start with http:// or https://"},
      {"ftp://h", "Ollama URL must start with http:// or https://"},
      {"http://localhost:11434/", "Ollama URL must not end with a trailing slash"},
      {" https://h/ \u3000", "Ollama URL must not end with a trailing slash"},
      {" \u00a0http://localhost:11434\t", std::nullopt},
      {"https://h", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts without a data directory. That makes its absence proof that a refused
    // endpoint wrote nothing, and keeps values of the previous case out of the merge.
    fs::remove_all(files_.data());
    const auto answer = set_ui_settings(UiSettingsUpdate{c.url, "p", std::nullopt, std::nullopt});
    if (c.error) {
      EXPECT_EQ(answer | error_text, *c.error) << c.url;
      EXPECT_FALSE(fs::exists(files_.data())) << "nothing is written for " << c.url;
    } else {
      // This has to be an ASSERT, because the next lines dereference the answer.
      ASSERT_TRUE(answer) << c.url << ": " << answer.error();
      const std::string url(trim_unicode(c.url));
      EXPECT_EQ(*answer, record(url, "p", "", "")) << c.url;
      EXPECT_EQ(test::read_file(files_.file()), pretty(url, "p", ""));
    }
  }
}

// Each save builds on the file left by the one before it, so the order of the calls matters.
TEST_F(SettingsNoBus, MergeKeepsAbsentValues) {
  ASSERT_TRUE(set_ui_settings({"http://h:1", "openai", "gpt-4o", std::nullopt}));
  // An empty endpoint clears it; absent (null) values keep theirs; an empty text is a value.
  EXPECT_EQ(set_ui_settings({"", std::nullopt, std::nullopt, std::nullopt}).value(),
            record("", "openai", "gpt-4o", ""));
  // Only the endpoint is trimmed: the provider " x " keeps its blanks.
  EXPECT_EQ(set_ui_settings({"http://h:2", " x ", "", std::nullopt}).value(),
            record("http://h:2", " x ", "", ""));
  // A separate read shows that the answers above match what was really saved.
  EXPECT_EQ(get_ui_settings().value(), record("http://h:2", " x ", "", ""));
}

// A save rewrites the file from the four known fields, so "theme" is ignored on reading and gone
// after the next save.
TEST_F(SettingsNoBus, ExtraKeysDroppedOnSave) {
  test::write_file(files_.file(), R"({"ollamaUrl":"http://h:1","theme":"dark"})");
  EXPECT_EQ(get_ui_settings().value(), record("http://h:1", "", "", ""));
  ASSERT_TRUE(set_ui_settings({"http://h:1", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(test::read_file(files_.file()), pretty("http://h:1", "", ""));
}

TEST_F(SettingsNoBus, WriteErrors) {
  // The data directory cannot be created below a regular file.
  test::write_file(files_.dir() / "blocker", "");
  {
    // Overrides the fixture's directory for this block only; the second half needs the fixture's
    // own path again.
    ScopedEnv env{{"KELVORANE_HOME", (files_.dir() / "blocker/kel").native()}};
    EXPECT_EQ(write_ui_settings_raw({}) | error_text,
              fmt::format("failed to create {}: Not a directory (os error 20)",
                          (files_.dir() / "blocker/kel").native()));
  }
  // The file cannot be replaced by a directory's name.
  fs::create_directories(files_.file());
  // A directory now stands where the settings file belongs, so putting the file in place fails
  // after the data directory was accepted.
  EXPECT_EQ(write_ui_settings_raw({}) | error_text,
            fmt::format("failed to write {}: Is a directory (os error 21)", files_.file().native()));
  // The listing must hold just that directory; a leftover from the failed write would appear as a
  // second path.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(files_.data())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{files_.file()}) << "no temporary file is left behind";
}

// Reading follows the link but saving replaces it. The provider "p" is therefore merged from the
// target, and the result becomes a new regular file with mode 0600.
TEST_F(SettingsNoBus, ReplacesSymbolicLinkInsteadOfWritingThrough) {
  const fs::path elsewhere = files_.dir() / "elsewhere.json";
  test::write_file(elsewhere, R"({"llmProvider":"p"})");
  test::make_symlink(elsewhere, files_.file());
  EXPECT_EQ(get_ui_settings().value(), record("", "p", "", ""));
  ASSERT_TRUE(set_ui_settings({"http://h:1", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(fs::is_symlink(files_.file()));
  EXPECT_EQ(test::file_mode(files_.file()), 0600u);
  // The link's target must still hold its old bytes, without the endpoint that was just saved.
  EXPECT_EQ(test::read_file(elsewhere), R"({"llmProvider":"p"})");
}

TEST_F(SettingsNoBus, EmptyDataDirectoryMeansWorkingDirectory) {
  ScopedEnv env{{"KELVORANE_HOME", ""}};
  // The working directory belongs to the whole process, so it is put back before the ASSERT below,
  // which would leave the test early on failure and strand later tests in the temporary folder.
  const fs::path before = fs::current_path();
  fs::create_directories(files_.dir() / "cwd");
  fs::current_path(files_.dir() / "cwd");
  const auto answer = set_ui_settings({"http://h:1", std::nullopt, std::nullopt, std::nullopt});
  fs::current_path(before);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(test::read_file(files_.dir() / "cwd/ui-settings.json"), pretty("http://h:1", "", ""));
}

// Overlapping saves never lose each other's values (read, merge and write are one step), and
// a reader never meets half a file.
TEST_F(SettingsNoBus, OverlappingSaves) {
  // Each thread saves one field and passes null for the other, so every save writes back a value
  // it has just read. If reading and writing were separate steps, a save could bring back an older
  // value of the other thread.
  constexpr int rounds = 40;
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      // A file that does not exist yet is skipped; only text that is present and does not parse
      // counts as torn.
      if (auto text = test::read_file(files_.file()); text && !strict_json::parse(*text)) ++torn;
    }
  });
  std::thread providers([&] {
    for (int i = 0; i < rounds; ++i)
      set_ui_settings({"http://h:1", fmt::format("provider-{}", i), std::nullopt, std::nullopt});
  });
  std::thread models([&] {
    for (int i = 0; i < rounds; ++i)
      set_ui_settings({"http://h:1", std::nullopt, fmt::format("model-{}", i), std::nullopt});
  });
  // Both writers are joined before the flag is set, so the reader keeps looking during all of the
  // saves.
  providers.join();
  models.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // The last round of each thread must survive whichever finishes last: "provider-39" and
  // "model-39".
  EXPECT_EQ(get_ui_settings().value(), record("http://h:1", fmt::format("provider-{}", rounds - 1),
                                              fmt::format("model-{}", rounds - 1), ""));
}

// The same saves against each state of the Secret Service.
struct StoreCase {
  SecretService store;
  bool keeps_key;      // the store takes the key
  bool cannot_delete;  // removing the (absent) entry fails
};

// GoogleTest finds this by argument-dependent lookup and prints the state's name for a failing
// parameter.
void PrintTo(const StoreCase& c, std::ostream* os) {
  *os << test::to_string(c.store);
}

class SettingsStore : public ::testing::TestWithParam<StoreCase> {};

TEST_P(SettingsStore, SaveReadAndDelete) {
  // A true result ends the test in this process; the steps below belong to the session that has
  // the wanted store state. The same first line opens the other keyring tests.
  if (test::rerun_in_private_session(GetParam().store)) return;
  const bool keeps = GetParam().keeps_key;
  SettingsFiles files;
  test::LogCapture log;

  // The blanks around the endpoint are trimmed, but those around the key belong to it and must
  // come back unchanged.
  const auto saved = set_ui_settings({" http://localhost:11434 ", "OpenAI", "gpt-4o", " sk-secret "});
  ASSERT_TRUE(saved) << saved.error();
  // The answer carries the key even when the store refused it; a refusal costs one warning, not
  // the save.
  EXPECT_EQ(*saved, record("http://localhost:11434", "OpenAI", "gpt-4o", " sk-secret "));  // the key included
  EXPECT_EQ(test::read_file(files.file()), pretty("http://localhost:11434", "OpenAI", "gpt-4o"));
  EXPECT_EQ(test::file_mode(files.file()), 0600u);
  EXPECT_EQ(warnings(log).size(), keeps ? 0u : 1u);
  EXPECT_EQ(stored_key(), keeps ? std::optional<std::string>(" sk-secret ") : std::nullopt);

  // Later reads can find the key only where the store took it, as the file never received it.
  const std::string key = keeps ? " sk-secret " : "";
  EXPECT_EQ(get_ui_settings().value(), record("http://localhost:11434", "OpenAI", "gpt-4o", key));
  // A null key keeps the stored one.
  EXPECT_EQ(set_ui_settings({"", std::nullopt, std::nullopt, std::nullopt}).value(),
            record("", "OpenAI", "gpt-4o", key));
  EXPECT_EQ(get_ui_settings().value(), record("", "OpenAI", "gpt-4o", key));

  // An empty key deletes the entry; a store that cannot delete says so.
  const auto before = warnings(log).size();
  // Warnings are counted as a difference because the first save may have logged one. With no
  // service there is one before and one more here; when locked there is one before and none here.
  EXPECT_EQ(set_ui_settings({"", std::nullopt, std::nullopt, ""}).value(),
            record("", "OpenAI", "gpt-4o", ""));
  EXPECT_EQ(warnings(log).size() - before, GetParam().cannot_delete ? 1u : 0u);
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(get_ui_settings().value(), record("", "OpenAI", "gpt-4o", ""));
  const auto text = test::read_file(files.file()).value_or("");
  // Holds for each store state: a key that the store refused must not end up in the file as a
  // fallback.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
}

TEST_P(SettingsStore, KeyFoundInFileMovesToStore) {
  if (test::rerun_in_private_session(GetParam().store)) return;
  SettingsFiles files;
  test::LogCapture log;
  // A file that still holds a key is honoured on reading, before any save has moved it.
  test::write_file(files.file(), R"({"llmProvider":"openai","llmModelSlug":"m","llmApiKey":"sk-file"})");
  EXPECT_EQ(get_ui_settings().value(), record("", "openai", "m", "sk-file"));
  // Saving with a null key moves the key from the file to the store and blanks it in the file.
  // Where the store does not take it, later reads give an empty key.
  ASSERT_TRUE(set_ui_settings({"", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(test::read_file(files.file()), pretty("", "openai", "m"));
  EXPECT_EQ(get_ui_settings().value(), record("", "openai", "m", GetParam().keeps_key ? "sk-file" : ""));
}

// The two flags are keeps_key and cannot_delete, in that order. The state's name becomes part of
// the test name.
INSTANTIATE_TEST_SUITE_P(States, SettingsStore,
                         ::testing::Values(StoreCase{SecretService::absent, false, true},
                                           StoreCase{SecretService::unlocked, true, false},
                                           // Nothing was stored, and no entry counts as deleted.
                                           StoreCase{SecretService::locked, false, false}),
                         [](const auto& info) { return std::string(test::to_string(info.param.store)); });

// A keyring that locks after the key was stored: reading falls back to the file at once (no
// prompt, no waiting), and an empty key that cannot be deleted is reported.
TEST(SettingsStoreLocked, LockedAfterSave) {
  if (test::rerun_in_private_session(SecretService::unlocked)) return;
  SettingsFiles files;
  test::LogCapture log;
  ASSERT_TRUE(set_ui_settings({"", "openai", "m", "sk-old"}));
  // Proves that the key was in the store, so the empty key read next is due to the lock and not to
  // a failed save.
  ASSERT_EQ(stored_key(), "sk-old");
  ASSERT_TRUE(test::lock_keyring());
  EXPECT_EQ(get_ui_settings().value(), record("", "openai", "m", ""));
  // The save still succeeds although the old key cannot be removed.
  ASSERT_TRUE(set_ui_settings({"", std::nullopt, std::nullopt, ""}));
  const auto found = warnings(log);
  // The count covers the whole test, so it also shows that reading from the locked keyring logged
  // no warning.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0].find("API key"), std::string::npos) << found[0];
}

}  // namespace
}  // namespace kel
