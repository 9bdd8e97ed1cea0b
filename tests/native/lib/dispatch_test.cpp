/*
 * Checks that command names are matched exactly and that coordinator_url takes its answer from the
 * environment. The dispatch helper turns the callback-style responder into a future, so a test
 * sees both what dispatch_command returned and what the command answered. The name tests run
 * dispatch_command only for names that must be refused. The last test changes COORDINATOR_URL for
 * the whole process and unsets it when done.
 */
#include "lib/dispatch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include <kelvorane/build_settings.h>

namespace kel {
namespace {

using shell::Answer;
using shell::Invocation;
using shell::Responder;

// Dispatches one call and waits for its answer (tasks answer from a worker thread).
struct Dispatched {
  bool known;
  std::future<Answer> answer;
};

Dispatched dispatch(std::string name, nlohmann::json args = nlohmann::json::object()) {
  // The responder's lambda shares ownership of the promise, so an answer from a worker thread
  // still finds it after this function has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  Invocation call{std::move(name), std::move(args), Responder([promise](Answer a) { promise->set_value(a); })};
  CommandEnv env{std::make_shared<Guarded<NodeProcess>>(), Host{}};
  const bool known = dispatch_command(env, call);
  return {known, promise->get_future()};
}

constexpr const char* all_names[] = {
    "stop_node",          "start_node",          "node_status",          "run_command",
    "system_info",        "get_node_logs",       "wallet_exists",        "unlock_wallet",
    "create_wallet",      "check_capacity",      "coordinator_url",      "get_ui_settings",
    "set_ui_settings",    "fetch_chain_info",    "external_node_info",   "force_release_lock",
    "check_external_lock", "install_python_deps", "docking_capabilities", "install_kelvorane_node",
};

// Asks only is_command_name and dispatches nothing, so listing start_node or install_python_deps
// here has no side effects.
TEST(DispatchNames, KnowsEveryCommand) {
  for (const char* name : all_names) EXPECT_TRUE(is_command_name(name)) << name;
}

TEST(DispatchNames, RefusesNearMisses) {
  const char* near_misses[] = {
      "Stop_node",                 // letter case
      "START_NODE",                //
      "stop_nod",                  // a missing character
      "install_kelvorane_nod",     //
      "stop_node ",                // a trailing blank
      " stop_node",                //
      "install_kelvorane_node_x",  // longer than 22 bytes
      "",                          //
      "stop",                      //
      "plugin:updater|check",      // a shell operation is not a command
  };
  for (const char* name : near_misses) {
    EXPECT_FALSE(is_command_name(name)) << '"' << name << '"';
    EXPECT_FALSE(dispatch(name).known) << '"' << name << '"';
  }
}

TEST(DispatchCoordinatorUrl, AnswersBeforeReturning) {
  const struct {
    const char* value;  // null: unset
    std::string expected;
  } cases[] = {
      {nullptr, std::string(settings::default_coordinator_url)},
      {"   \t ", std::string(settings::default_coordinator_url)},
      {"  http://127.0.0.1:9/  ", "http://127.0.0.1:9/"},
      {"https://coord.example", "https://coord.example"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("COORDINATOR_URL", c.value, 1); else unsetenv("COORDINATOR_URL");
    auto result = dispatch("coordinator_url");
    ASSERT_TRUE(result.known);
    // Answered inline: the future is ready the moment dispatch_command returns.
    ASSERT_EQ(result.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    // get() would block on a future without an answer; the ASSERT above ends the test first.
    EXPECT_EQ(result.answer.get().value(), c.expected);
  }
  unsetenv("COORDINATOR_URL");
}

}  // namespace
}  // namespace kel
