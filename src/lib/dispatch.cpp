/*
 * Maps a command name from the page to a function that reads the call's arguments and runs the
 * command. dispatch_command looks the name up in a constant table, answers coordinator_url on the
 * spot and hands every other call to the worker pool, where the body's return value becomes the
 * answer. Bodies read their arguments one by one and return the first argument error before the
 * command itself is called. Apart from the table, which does not change, they work on what
 * CommandEnv and the call carry.
 */
#include "lib/dispatch.h"

#include <array>

#include "commands/chain_info.h"
#include "commands/lock_file.h"
#include "commands/machine_checks.h"
#include "commands/node_install.h"
#include "commands/paths.h"
#include "commands/python_deps.h"
#include "commands/run_command.h"
#include "commands/settings_store.h"
#include "commands/wallet.h"
#include "platform/task_pool.h"

namespace kel {

namespace {

using shell::Invocation;
using Body = CommandAnswer (*)(const CommandEnv&, const Invocation&);

CommandAnswer get_ui_settings_command(const CommandEnv&, const Invocation&) { return get_ui_settings(); }

// All four arguments are read before set_ui_settings is called, so a bad one, even the last,
// leaves the settings untouched. The first bad argument in this order supplies the error text.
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

// One table row. A lambda without captures converts to Body only if its return type is exactly
// CommandAnswer, so rows such as wallet_exists, whose function returns plain JSON, must spell that
// type out.
struct Command {
  std::string_view name;
  Body body;  // null only for coordinator_url, which is answered inline
};

// Grouped by length; within a length, matched byte for byte.
constexpr std::array<Command, 20> commands{{
    {"stop_node", [](const CommandEnv& env, const Invocation&) { return stop_node(env.state); }},
    {"start_node",
     [](const CommandEnv& env, const Invocation& call) -> CommandAnswer {
       auto password = shell::required_string(call, "password");
       if (!password) return std::unexpected(std::move(password.error()));
       return start_node(env.state, NodeLaunch{env.host}, *password);
     }},
    {"node_status", [](const CommandEnv& env, const Invocation&) { return node_status(env.state); }},
    {"run_command",
     [](const CommandEnv&, const Invocation& call) -> CommandAnswer {
       auto command = shell::required_string(call, "command");
       if (!command) return std::unexpected(std::move(command.error()));
       auto args = shell::required_string_list(call, "args");
       if (!args) return std::unexpected(std::move(args.error()));
       auto password = shell::optional_string(call, "password");
       if (!password) return std::unexpected(std::move(password.error()));
       // Tests for presence, not content: a password given as an empty string still goes on to the
       // lines below and is passed as an empty text rather than as none.
       if (!*password) return run_command(*command, *args, std::nullopt);
       // The secret must stay a local of the body, because run_command gets only a view of it.
       const SecretText secret = take_password(**password);
       return run_command(*command, *args, secret.view());
     }},
    {"system_info", [](const CommandEnv&, const Invocation&) { return system_info(); }},
    {"get_node_logs",
     [](const CommandEnv& env, const Invocation&) -> CommandAnswer { return get_node_logs(env.state); }},
    {"wallet_exists", [](const CommandEnv&, const Invocation&) -> CommandAnswer { return wallet_exists(); }},
    {"unlock_wallet",
     [](const CommandEnv&, const Invocation& call) -> CommandAnswer {
       auto password = shell::required_string(call, "password");
       if (!password) return std::unexpected(std::move(password.error()));
       // Moves the pass phrase into wiping storage and overwrites the argument string. The view
       // passed on stays valid because the secret lives until unlock_wallet has returned.
       const SecretText secret = take_password(*password);
       return unlock_wallet(secret.view());
     }},
    {"create_wallet",
     [](const CommandEnv&, const Invocation& call) -> CommandAnswer {
       auto password = shell::required_string(call, "password");
       if (!password) return std::unexpected(std::move(password.error()));
       // Taken before the other arguments are read, so that an early return for a bad nodeName or
       // model also leaves the pass phrase in wiping storage only, not in the plain string.
       const SecretText secret = take_password(*password);
       auto node_name = shell::required_string(call, "nodeName");
       if (!node_name) return std::unexpected(std::move(node_name.error()));
       auto model = shell::optional_string(call, "model");
       if (!model) return std::unexpected(std::move(model.error()));
       auto llm_url = shell::optional_string(call, "llmUrl");
       if (!llm_url) return std::unexpected(std::move(llm_url.error()));
       auto llm_key = shell::optional_string(call, "llmKey");
       if (!llm_key) return std::unexpected(std::move(llm_key.error()));
       return create_wallet(
           CreateWalletRequest{secret.view(), *node_name, std::move(*model), std::move(*llm_url), std::move(*llm_key)});
     }},
    {"check_capacity", [](const CommandEnv&, const Invocation&) { return check_capacity(); }},
    {"coordinator_url", nullptr},
    {"get_ui_settings", get_ui_settings_command},
    {"set_ui_settings", set_ui_settings_command},
    {"fetch_chain_info", [](const CommandEnv&, const Invocation&) -> CommandAnswer { return fetch_chain_info(); }},
    {"external_node_info", [](const CommandEnv& env, const Invocation&) { return external_node_info(env.state); }},
    {"force_release_lock", [](const CommandEnv&, const Invocation&) { return force_release_lock(); }},
    {"check_external_lock", [](const CommandEnv&, const Invocation&) { return check_external_lock(); }},
    {"install_python_deps", [](const CommandEnv& env, const Invocation&) { return install_python_deps(env.host); }},
    {"docking_capabilities", [](const CommandEnv&, const Invocation&) { return docking_capabilities(); }},
    {"install_kelvorane_node",
     [](const CommandEnv& env, const Invocation&) { return install_kelvorane_node_command(env.host); }},
}};

// Lengths of "stop_node" (9) and "install_kelvorane_node" (22). A new name outside this range
// would be refused by find_command although it is in the table, so adjust these together with the
// table and its size.
constexpr std::size_t shortest = 9;
constexpr std::size_t longest = 22;

const Command* find_command(std::string_view name) {
  // Turns away names of impossible length, the empty name among them, without a walk through the
  // table.
  if (name.size() < shortest || name.size() > longest) return nullptr;
  for (const auto& command : commands) {
    // The search is linear and compares every row, so the grouping by length is for readers and a
    // misplaced row is still found.
    if (command.name.size() == name.size() && command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

// Uses the same lookup as dispatch_command, so the two cannot disagree about which names exist.
bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool dispatch_command(const CommandEnv& env, Invocation& call) {
  // Points into the constant table and not into the call, so it stays valid when the call is moved
  // into the task below.
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  // Must be handled before a task is made: the null body would otherwise be called on the worker.
  // The call is not moved on this path.
  if (command->body == nullptr) {
    call.responder.resolve(read_coordinator_url());
    return true;
  }
  // The task may run after this function has returned, so it owns what it uses: a copy of env,
  // which shares the node state, and the call itself. The caller must not use the call again once
  // true is returned for such a command.
  spawn_task([env, body = command->body, call = std::move(call)]() mutable {
    call.responder.answer(body(env, call));
  });
  return true;
}

}  // namespace kel
