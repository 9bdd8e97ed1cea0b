/*
 * Reads typed arguments out of a call's JSON object and words the errors when they do not fit.
 * Each reader looks its key up through find_arg, checks the type and then copies the value out, so
 * results do not depend on the call's lifetime. Failures come back as text built by
 * argument_error; the readers never touch the responder, so answering the call is left to the
 * caller.
 */
#include "shell/invocation.h"

#include <fmt/format.h>

namespace kel::shell {

namespace {

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::object: return "an object";
    // Signed, unsigned and floating-point values are separate types in the library; the page sees
    // them all as numbers.
    default: return "a number";
  }
}

// The pointer refers into call.args and is valid only while those stay unchanged. Null means the
// key is absent; a JSON null that is present gives a non-null pointer.
const nlohmann::json* find_arg(const Invocation& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  const auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

std::string wrong_type(const Invocation& call, std::string_view key, std::string_view expected,
                       const nlohmann::json& found) {
  return argument_error(call.name, key, fmt::format("expected {}, found {}", expected, json_type_name(found)));
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return fmt::format("invalid argument `{}` of command {}: {}", key, command, problem);
}

std::expected<std::string, std::string> required_string(const Invocation& call, std::string_view key) {
  const auto* value = find_arg(call, key);
  if (value == nullptr) return std::unexpected(argument_error(call.name, key, "missing required key"));
  // An explicit null ends here, as "expected a string, found null", not as a missing key.
  if (!value->is_string()) return std::unexpected(wrong_type(call, key, "a string", *value));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Invocation& call,
                                                                       std::string_view key) {
  const auto* value = find_arg(call, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(wrong_type(call, key, "a string", *value));
  return std::optional(value->get<std::string>());
}

std::expected<std::vector<std::string>, std::string> required_string_list(const Invocation& call,
                                                                          std::string_view key) {
  const auto* value = find_arg(call, key);
  if (value == nullptr) return std::unexpected(argument_error(call.name, key, "missing required key"));
  if (!value->is_array()) return std::unexpected(wrong_type(call, key, "a list of strings", *value));
  std::vector<std::string> items;
  items.reserve(value->size());
  for (const auto& item : *value) {
    // One bad item fails the whole list, and the message names the item's type: ["a", 3] gives
    // "expected a list of strings, found a number".
    if (!item.is_string()) return std::unexpected(wrong_type(call, key, "a list of strings", item));
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace kel::shell
