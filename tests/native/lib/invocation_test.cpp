/*
 * Checks how typed arguments are read from a call's JSON, and that a responder passes on one
 * answer at most. The argument readers return a value or an error text that names the key, the
 * command and the JSON type found, and the tests compare that text word for word.
 */
#include "shell/invocation.h"

#include <gtest/gtest.h>

namespace kel::shell {
namespace {

// Expected error texts contain start_node because it is fixed here. The readers report through
// their return value, so a default-built responder is enough.
Invocation call_with(nlohmann::json args) { return Invocation{"start_node", std::move(args), Responder()}; }

TEST(Arguments, RequiredString) {
  const struct {
    nlohmann::json args;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {{{"password", "pw"}}, "pw"},
      {{{"password", "pw"}, {"extra", 1}}, "pw"},
      {nlohmann::json::object(),
       std::unexpected("invalid argument `password` of command start_node: missing required key")},
      {{{"password", nullptr}},
       std::unexpected("invalid argument `password` of command start_node: expected a string, found null")},
      {{{"password", 42}},
       std::unexpected("invalid argument `password` of command start_node: expected a string, found a number")},
  };
  for (const auto& c : cases) EXPECT_EQ(required_string(call_with(c.args), "password"), c.expected) << c.args;
}

TEST(Arguments, OptionalStringTreatsNullAsAbsent) {
  EXPECT_EQ(optional_string(call_with({{"password", nullptr}}), "password").value(), std::nullopt);
  EXPECT_EQ(optional_string(call_with(nlohmann::json::object()), "password").value(), std::nullopt);
  EXPECT_EQ(optional_string(call_with({{"password", "x"}}), "password").value(), "x");
  EXPECT_EQ(optional_string(call_with({{"password", true}}), "password").error(),
            "invalid argument `password` of command start_node: expected a string, found a boolean");
}

// In these initializer lists the outer pair becomes an object member, while {"a", "b"} stays an
// array because its elements are not pairs themselves.
TEST(Arguments, StringList) {
  EXPECT_EQ(required_string_list(call_with({{"args", {"a", "b"}}}), "args").value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(required_string_list(call_with({{"args", {"a", 1}}}), "args").error(),
            "invalid argument `args` of command start_node: expected a list of strings, found a number");
}

// The second answer is of the other kind, so resolve and reject must share one "already answered"
// state.
TEST(Responder, AnswersOnce) {
  int answers = 0;
  Responder responder([&](Answer) { ++answers; });
  responder.resolve(1);
  responder.reject("again");
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace kel::shell
