/*
 * Turns a list of arguments into a ready but unstarted command for the node program, resolving
 * things in a fixed order: package folder, entry script, Node.js executable, then environment. A
 * missing package or executable ends the build with an error before any environment is assembled.
 * The child's environment starts as a copy of the application's own, and PATH and the user's
 * settings are laid over that copy, so the application's own variables are left unchanged.
 */
#include "commands/node_command.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "commands/settings_store.h"
#include "platform/text.h"

namespace kel {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link whose target is gone counts as missing, as does a path
// that cannot be examined.
bool path_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The ids must stay in lower case: provider_key_variable lowers only its argument before
// comparing.
constexpr std::array<std::pair<std::string_view, const char*>, 7> provider_keys{{
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"google", "GEMINI_API_KEY"},
    {"minimax", "MINIMAX_API_KEY"},
    {"moonshot", "MOONSHOT_API_KEY"},
    {"nvidia", "NVIDIA_API_KEY"},
    {"openai", "OPENAI_API_KEY"},
    {"zhipu", "ZHIPU_API_KEY"},
}};

// A blank setting leaves an inherited variable of the same name as it was. The cloud variables are
// set only when provider and model are both given and the provider is not "ollama" in any letter
// case; " OpenAI " with a model sets LLM_CLOUD_PROVIDER to "OpenAI" and fills OPENAI_API_KEY.
void add_settings(process::Environment& env, const UiSettings& settings) {
  const std::string_view ollama_url = trim_unicode(settings.ollama_url);
  if (!ollama_url.empty()) env.insert_or_assign("OLLAMA_URL", std::string(ollama_url));

  const std::string_view provider = trim_unicode(settings.llm_provider);
  const std::string_view model = trim_unicode(settings.llm_model_slug);
  if (provider.empty() || model.empty() || ascii_lower(provider) == "ollama") return;
  env.insert_or_assign("LLM_PROVIDER", "cloud");
  env.insert_or_assign("LLM_CLOUD_PROVIDER", std::string(provider));
  env.insert_or_assign("LLM_CLOUD_MODEL", std::string(model));
  // A provider outside the table still gets its name and model passed on, just without a key
  // variable.
  if (const char* key_variable = provider_key_variable(provider)) {
    env.insert_or_assign(key_variable, settings.llm_api_key);
  }
}

}  // namespace

const char* provider_key_variable(std::string_view provider) {
  const std::string lower = ascii_lower(provider);
  for (const auto& [id, variable] : provider_keys) {
    if (id == lower) return variable;
  }
  return nullptr;
}

std::expected<process::SpawnOptions, std::string> build_node_command(const std::vector<std::string>& args,
                                                                     const SearchLocations& where) {
  auto package = find_kelvorane_node(where);
  if (!package) return std::unexpected(std::move(package.error()));

  std::string entry = *package + "/dist/bootstrap.js";
  // The fallback is not tested for existence here, so a package with neither script still yields a
  // command.
  if (!path_exists(entry)) entry = *package + "/dist/index.js";

  std::optional<fs::path> node = locate_node_binary(where);
  if (!node) {
    if (fs::path bundled = bundled_node_bin_path(); path_exists(bundled)) node = std::move(bundled);
  }
  if (!node) {
    return std::unexpected(
        std::string("Could not find the `node` binary. Install Node.js (>=18) \u2014 e.g. `brew install "
                    "node` \u2014 then "
                    "relaunch Kelvorane Node."));
  }

  process::SpawnOptions command;
  command.program = *node;
  command.args.reserve(args.size() + 1);
  command.args.push_back(std::move(entry));
  command.args.insert(command.args.end(), args.begin(), args.end());
  // PATH and the settings must come after this line, because the assignment replaces the whole
  // environment.
  command.env = process::current_environment();
  std::string search_path = augmented_path(where);
  // The chosen executable's folder goes first, so a child that looks up `node` by name finds this
  // same one: /opt/n/bin/node puts "/opt/n/bin:" in front.
  if (const auto folder = parent_folder(*node))
    search_path = utf8_lossy(folder->native()) + ":" + search_path;
  command.env.insert_or_assign("PATH", std::move(search_path));
  add_settings(command.env, read_ui_settings_raw());
  command.stdin_mode = process::Stdio::inherit;
  command.stdout_mode = process::Stdio::inherit;
  command.stderr_mode = process::Stdio::inherit;
  return command;
}

}  // namespace kel
