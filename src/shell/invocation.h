// One call from the page: a name, its JSON argument object and the way to answer it.
// GTK-free, so that command tables and their tests need no window.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kel::shell {

// A value resolves the page's promise; a text rejects it with that text. Answers keep their
// keys in the order they were written: the page's records have a fixed key order.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// Answers a call exactly once, from any thread. A responder dropped unanswered answers
// nothing (the page's promise then stays pending), so every path must answer.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::function<void(Answer)> deliver) : deliver_(std::move(deliver)) {}

  void answer(Answer answer) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(answer));
  }
  void resolve(nlohmann::ordered_json value) { answer(std::move(value)); }
  void reject(std::string text) { answer(std::unexpected(std::move(text))); }

 private:
  std::function<void(Answer)> deliver_;
};

struct Invocation {
  std::string name;
  nlohmann::json args;  // always an object
  Responder responder;
};

// The shell's argument error, one form for every command and shell operation.
std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);

// Argument readers. "Optional" means that an absent key or null counts as absent; keys that
// are not asked for are ignored. Each answers the argument error text on a mismatch.
std::expected<std::string, std::string> required_string(const Invocation& call, std::string_view key);
std::expected<std::optional<std::string>, std::string> optional_string(const Invocation& call,
                                                                       std::string_view key);
std::expected<std::vector<std::string>, std::string> required_string_list(const Invocation& call,
                                                                          std::string_view key);

// A command handler answers true when it knows the name (it then answers the call).
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace kel::shell
