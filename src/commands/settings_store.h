// The user's language-model settings: "ui-settings.json" in the data directory, except the
// API key, which lives in the desktop's credential store. The file's own `llmApiKey` is
// always written empty.
#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/host.h"

namespace kel {

struct UiSettings {
  std::string ollama_url;
  std::string llm_provider;
  std::string llm_model_slug;
  std::string llm_api_key;

  bool operator==(const UiSettings&) const = default;
};

// The credential-store entry that holds the API key.
inline constexpr std::string_view api_key_account = "llm_api_key";

// {"ollamaUrl", "llmProvider", "llmModelSlug", "llmApiKey"}, each a text.
nlohmann::ordered_json to_json(const UiSettings& settings);

// The data directory joined with "ui-settings.json".
std::filesystem::path ui_settings_path();

// Lenient reading of the file's bytes: anything malformed reads as four empty texts.
UiSettings parse_ui_settings(std::string_view bytes);

// The file's text: pretty-printed, the four keys in order, no line break at the end.
// Throws nlohmann::json::exception for a value that is not valid UTF-8.
std::string serialize_ui_settings(const UiSettings& settings);

// The file's values, with the API key from the credential store when it holds a non-empty one.
// Never fails and reports nothing.
UiSettings read_ui_settings_raw();

// Stores the key in the credential store (or deletes it when empty), then replaces the file
// in one step (a temporary file of mode 600 in the same folder, renamed over it), so that a
// reader never meets half a file. A settings file that is a symbolic link is replaced, not
// written through.
std::expected<void, std::string> write_ui_settings_raw(const UiSettings& settings);

CommandAnswer get_ui_settings();

// The arguments of set_ui_settings: an absent optional keeps the stored value.
struct UiSettingsUpdate {
  std::string ollama_url;
  std::optional<std::string> llm_provider;
  std::optional<std::string> llm_model_slug;
  std::optional<std::string> llm_api_key;
};

// Checks the endpoint, then reads, merges and writes as one critical section, so that two
// overlapping saves never lose each other's values. Answers the merged record.
CommandAnswer set_ui_settings(const UiSettingsUpdate& update);

}  // namespace kel
