#include "lib/dispatch.h"

#include <array>

#include <fmt/format.h>

#include "commands/paths.h"
#include "commands/settings_store.h"
#include "platform/task_pool.h"

namespace kel {

namespace {

using shell::Invocation;
using Body = CommandAnswer (*)(const CommandEnv&, const Invocation&);

// A command whose body has not been written yet answers this one text.
CommandAnswer not_built(const CommandEnv&, const Invocation& call) {
  return std::unexpected(fmt::format("{} is not built yet", call.name));
}

CommandAnswer get_ui_settings_command(const CommandEnv&, const Invocation&) { return get_ui_settings(); }

CommandAnswer set_ui_settings_command(const CommandEnv&, const Invocation& call) {
  auto ollama_url = shell::required_string(call, "ollamaUrl");
  if (!ollama_url) return std::unexpected(std::move(ollama_url.error()));
  auto provider = shell::optional_string(call, "llmProvider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto model_slug = shell::optional_string(call, "llmModelSlug");
  if (!model_slug) return std::unexpected(std::move(model_slug.error()));
  auto api_key = shell::optional_string(call, "llmApiKey");
  if (!api_key) return std::unexpected(std::move(api_key.error()));
  return set_ui_settings(UiSettingsUpdate{std::move(*ollama_url), std::move(*provider), std::move(*model_slug),
                                          std::move(*api_key)});
}

struct Command {
  std::string_view name;
  Body body;  // null only for coordinator_url, which is answered inline
};

// Grouped by length; within a length, matched byte for byte.
constexpr std::array<Command, 20> commands{{
    {"stop_node", not_built},
    {"start_node", not_built},
    {"node_status", not_built},
    {"run_command", not_built},
    {"system_info", not_built},
    {"get_node_logs", not_built},
    {"wallet_exists", not_built},
    {"unlock_wallet", not_built},
    {"create_wallet", not_built},
    {"check_capacity", not_built},
    {"coordinator_url", nullptr},
    {"get_ui_settings", get_ui_settings_command},
    {"set_ui_settings", set_ui_settings_command},
    {"fetch_chain_info", not_built},
    {"external_node_info", not_built},
    {"force_release_lock", not_built},
    {"check_external_lock", not_built},
    {"install_python_deps", not_built},
    {"docking_capabilities", not_built},
    {"install_kelvorane_node", not_built},
}};

constexpr std::size_t shortest = 9;
constexpr std::size_t longest = 22;

const Command* find_command(std::string_view name) {
  if (name.size() < shortest || name.size() > longest) return nullptr;
  for (const auto& command : commands) {
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool dispatch_command(const CommandEnv& env, Invocation& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  if (command->body == nullptr) {
    call.responder.resolve(read_coordinator_url());
    return true;
  }
  spawn_task([env, body = command->body, call = std::move(call)]() mutable {
    call.responder.answer(body(env, call));
  });
  return true;
}

}  // namespace kel
