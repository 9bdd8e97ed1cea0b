/*
 * Loads, merges and saves four text settings kept in two places: a JSON file and a
 * credential-store entry for the API key. Reading takes the file first and then lets a non-empty
 * stored key override the file's one; writing goes the other way, with the key to the store first
 * and then the file with its key blanked. A save holds one mutex over read, merge and write, while
 * plain reads take no lock and rely on the file being swapped in by a rename. Trouble with the
 * credential store is logged and does not fail a save.
 */
#include "commands/settings_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <kelvorane/build_settings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "commands/paths.h"
#include "platform/credential_store.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/strict_json.h"
#include "platform/text.h"

namespace kel {

namespace fs = std::filesystem;

namespace {

// Index i here and in fields_of means the same setting. The order is also that of the written file
// and of the array form, so both lists have to change together.
constexpr std::array<std::string_view, 4> keys{"ollamaUrl", "llmProvider", "llmModelSlug", "llmApiKey"};

// The pointers lead into the caller's object and are valid only while it stays where it is.
std::array<std::string*, 4> fields_of(UiSettings& settings) {
  return {&settings.ollama_url, &settings.llm_provider, &settings.llm_model_slug, &settings.llm_api_key};
}

// All or nothing: one known key that appears twice or is not a text rejects the whole document.
// Missing keys stay empty and unknown ones are skipped.
std::optional<UiSettings> read_fields(const strict_json::Document& doc) {
  UiSettings settings;
  const auto fields = fields_of(settings);
  if (doc.is_object) {
    std::array<bool, 4> seen{};
    for (const auto& member : doc.members) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (member.key != keys[i]) continue;
        if (seen[i] || !member.value.is_string()) return std::nullopt;
        seen[i] = true;
        *fields[i] = member.value.get<std::string>();
      }
    }
    return settings;
  }
  if (doc.value.is_array() && doc.value.size() <= keys.size()) {
    for (std::size_t i = 0; i < doc.value.size(); ++i) {
      if (!doc.value[i].is_string()) return std::nullopt;
      *fields[i] = doc.value[i].get<std::string>();
    }
    return settings;
  }
  return std::nullopt;
}

// A missing file and an unreadable one give the same empty answer.
std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto bytes = read_all(fd.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Follows symbolic links. Any stat failure counts as absent, not just a missing entry.
bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Writes `text` to a new file beside `target` and renames it over `target`. The error is an
// errno value. A failure to restrict the permission bits is reported through `chmod_error`.
std::expected<void, int> replace_file(const fs::path& target, std::string_view text, int& chmod_error) {
  // The temporary file has to be in the target's own folder, because rename cannot cross file
  // systems.
  const fs::path folder = target.parent_path();
  // mkostemp overwrites the six X in place, so afterwards this string holds the real name that
  // unlink and rename need.
  std::string temp = (folder / ("." + target.filename().native() + ".XXXXXX")).native();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  // Takes the error by value, so errno is read before unlink can change it.
  auto fail = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
  // Not fatal: mkostemp already creates the file with mode 0600.
  if (::fchmod(fd.get(), 0600) != 0) chmod_error = errno;
  // The data has to reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  // release() gives up ownership first, so the destructor does not close the descriptor again. The
  // result is checked because some file systems report a failed write only at close.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

// Serialises set_ui_settings' read, merge and write.
std::mutex save_mutex;

}  // namespace

nlohmann::ordered_json to_json(const UiSettings& settings) {
  return nlohmann::ordered_json{{"ollamaUrl", settings.ollama_url},
                        {"llmProvider", settings.llm_provider},
                        {"llmModelSlug", settings.llm_model_slug},
                        {"llmApiKey", settings.llm_api_key}};
}

fs::path ui_settings_path() {
  return kelvorane_home() / "ui-settings.json";
}

UiSettings parse_ui_settings(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return {};
  const auto doc = strict_json::parse(bytes);
  if (!doc) return {};
  return read_fields(*doc).value_or(UiSettings{});
}

// Works on a copy because fields_of needs a mutable object. dump() adds the quotes and escapes
// around each value.
std::string serialize_ui_settings(const UiSettings& settings) {
  UiSettings copy = settings;
  const auto fields = fields_of(copy);
  std::string text = "{\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    text += fmt::format("  \"{}\": {}{}\n", keys[i], nlohmann::json(*fields[i]).dump(),
                        i + 1 < keys.size() ? "," : "");
  }
  text += "}";
  return text;
}

UiSettings read_ui_settings_raw() {
  UiSettings settings;
  if (const auto bytes = read_whole_file(ui_settings_path())) settings = parse_ui_settings(*bytes);
  if (auto entry = credential::open(settings::project_name, api_key_account)) {
    // Three cases leave the file's key in place: the read failed, there is no entry, or the entry
    // is empty.
    if (auto text = credential::read_text(*entry); text && *text && !(*text)->empty()) {
      settings.llm_api_key = std::move(**text);
    }
  }
  return settings;
}

// Takes no lock itself; set_ui_settings holds save_mutex around the call.
std::expected<void, std::string> write_ui_settings_raw(const UiSettings& settings) {
  const fs::path dir = kelvorane_home();
  if (!dir.empty() && !path_exists(dir)) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      return std::unexpected(
          fmt::format("failed to create {}: {}", utf8_lossy(dir.native()), os_error_text(ec.value())));
  }

  const bool has_key = !settings.llm_api_key.empty();
  std::expected<void, std::string> stored = [&]() -> std::expected<void, std::string> {
    auto entry = credential::open(settings::project_name, api_key_account);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // An empty key means removal, so a caller that wants to keep the stored key has to pass it in
    // again.
    return has_key ? credential::set_text(*entry, settings.llm_api_key) : credential::remove(*entry);
  }();
  if (!stored) {
    if (has_key) {
      log::warn(log::commands_target,
                "the credential store could not take the API key, so it was not saved: {}", stored.error());
    } else {
      // Otherwise a key stored earlier could come back on the next read and reach the node.
      log::warn(log::commands_target,
                "the credential store could not remove the API key; a key stored there earlier may still be "
                "used: {}",
                stored.error());
    }
  }

  UiSettings copy = settings;
  // Blanked before the text is built, so the key never reaches the temporary file either.
  copy.llm_api_key.clear();
  std::string text;
  // Invalid UTF-8 in a setting makes dump() throw; here it becomes an error text and the old file
  // stays untouched.
  try {
    text = serialize_ui_settings(copy);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("failed to serialize ui-settings: {}", e.what()));
  }

  const fs::path path = dir / "ui-settings.json";
  int chmod_error = 0;
  if (auto replaced = replace_file(path, text, chmod_error); !replaced) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", utf8_lossy(path.native()), os_error_text(replaced.error())));
  }
  if (chmod_error != 0) {
    log::warn(log::commands_target, "failed to chmod 600 on {}: {}", utf8_lossy(path.native()),
              os_error_text(chmod_error));
  }
  return {};
}

CommandAnswer get_ui_settings() {
  return to_json(read_ui_settings_raw());
}

CommandAnswer set_ui_settings(const UiSettingsUpdate& update) {
  const std::string ollama_url(trim_unicode(update.ollama_url));
  if (!ollama_url.empty()) {
    if (!ollama_url.starts_with("http://") && !ollama_url.starts_with("https://")) {
      return std::unexpected(std::string("Ollama URL must start with http:// or https://"));
    }
    if (ollama_url.ends_with("/"))
      return std::unexpected(std::string("Ollama URL must not end with a trailing slash"));
  }

  std::lock_guard lock(save_mutex);
  // This also fetches the stored key. An update without a key therefore writes the same key back,
  // where an empty one would delete it; a key that is present but empty does delete it.
  UiSettings merged = read_ui_settings_raw();
  merged.ollama_url = ollama_url;
  if (update.llm_provider) merged.llm_provider = *update.llm_provider;
  if (update.llm_model_slug) merged.llm_model_slug = *update.llm_model_slug;
  if (update.llm_api_key) merged.llm_api_key = *update.llm_api_key;
  if (auto written = write_ui_settings_raw(merged); !written)
    return std::unexpected(std::move(written.error()));
  return to_json(merged);
}

}  // namespace kel
