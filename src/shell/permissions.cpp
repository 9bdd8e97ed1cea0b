/*
 * Turns grant lists into a lookup table and decides from it where each call from the page goes.
 * resolve_permissions builds the table once and rejects malformed grants with a text; after that,
 * route_call only reads it. URL scopes are a separate step: route_call does not look at them, so
 * an operation that takes an address has to fetch url_scope and test it with scope_allows itself.
 */
#include "shell/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace kel::shell {

namespace {

constexpr std::array<std::string_view, 17> families{
    "app",  "channel", "events",    "fs",    "image", "log",     "menu",    "opener", "os",
    "path", "process", "resources", "shell", "tray",  "updater", "webview", "window",
};

}  // namespace

std::span<const std::string_view> operation_families() {
  return families;
}

bool PermissionSet::granted(std::string_view window, std::string_view operation) const {
  const auto w = windows.find(window);
  return w != windows.end() && w->second.contains(operation);
}

// The span points into this set, so it must not outlive the set or a change to that scope.
std::span<const std::string> PermissionSet::url_scope(std::string_view window,
                                                      std::string_view operation) const {
  const auto w = windows.find(window);
  if (w == windows.end()) return {};
  const auto op = w->second.find(operation);
  if (op == w->second.end()) return {};
  return op->second;
}

bool is_shell_operation(std::string_view name) {
  return name.find('.') != std::string_view::npos;
}

std::expected<PermissionSet, std::string> resolve_permissions(std::span<const GrantList> lists) {
  PermissionSet set;
  for (const auto& list : lists) {
    if (list.window.empty()) return std::unexpected(std::string("a grant list names no window"));
    auto& operations = set.windows[std::string(list.window)];
    for (const auto& grant : list.grants) {
      const auto dot = grant.operation.find('.');
      // Exactly one dot with text on both sides: "fs.read" passes, while "fs", ".read", "fs." and
      // "fs.read.all" fail.
      const bool well_formed = dot != std::string_view::npos && dot > 0 && dot + 1 < grant.operation.size() &&
                               grant.operation.find('.', dot + 1) == std::string_view::npos;
      if (!well_formed || std::ranges::find(families, grant.operation.substr(0, dot)) == families.end())
        return std::unexpected(fmt::format("the grant \"{}\" of window \"{}\" names no known operation",
                                           grant.operation, list.window));
      // A repeated grant finds the existing entry, so its patterns are added to the earlier ones.
      auto& scope = operations[std::string(grant.operation)];
      for (const auto pattern : grant.url_scope) {
        if (pattern.empty())
          return std::unexpected(fmt::format("the grant \"{}\" has an empty URL pattern", grant.operation));
        scope.emplace_back(pattern);
      }
    }
  }
  return set;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so "*" in a pattern is a wildcard even where the text
    // has a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p, ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching restarts behind it.
      // For "a*c" on "abcc" the star first takes "b", then "bc", and the last "c" completes the
      // match.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool scope_allows(std::span<const std::string> scope, std::string_view url) {
  // An empty scope allows no address.
  return std::ranges::any_of(scope, [&](const std::string& pattern) { return glob_match(pattern, url); });
}

Route route_call(const PermissionSet& permissions, std::string_view window, bool from_app_page,
                 std::string_view name, bool operation_known) {
  if (!from_app_page) return Route::not_allowed;
  if (!is_shell_operation(name)) return Route::command;
  // The grant is checked before existence, so an ungranted name gets "not allowed" whether or not
  // the shell knows it. Channel delivery skips the grant but not the page check above.
  if (name != channel_delivery_operation && !permissions.granted(window, name)) return Route::not_allowed;
  return operation_known ? Route::operation : Route::not_found;
}

std::string not_allowed_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace kel::shell
