// The permission set: which of the shell's own operations a window's pages may call, and the
// refusal rule applied to every call from the page.
#pragma once

#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kel::shell {

// One granted operation, named "family.operation"; `url_scope` lists the addresses it may
// reach ("*" matches any run of characters), empty when the operation carries no scope.
struct Grant {
  std::string_view operation;
  std::span<const std::string_view> url_scope = {};
};

// The grants for one window label, for the application's own (locally served) pages only:
// pages from anywhere else get nothing.
struct GrantList {
  std::string_view window;
  std::span<const Grant> grants;
};

// The resolved set: window label -> operation -> its URL scope.
struct PermissionSet {
  std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>> windows;

  bool granted(std::string_view window, std::string_view operation) const;
  // The scope of a granted operation (empty when it has none or is not granted).
  std::span<const std::string> url_scope(std::string_view window, std::string_view operation) const;
};

// The operation families the shell knows; a grant must name one of them.
std::span<const std::string_view> operation_families();

// Checks and merges the grant lists. Fails on an empty window label, on an operation that is
// not "family.operation" with a known family, and on an empty scope pattern.
std::expected<PermissionSet, std::string> resolve_permissions(std::span<const GrantList> lists);

// "*" matches any run of characters (also none); every other character matches itself.
bool glob_match(std::string_view pattern, std::string_view text);
bool scope_allows(std::span<const std::string> scope, std::string_view url);

// The shell's internal operation that delivers streamed data to the page: always allowed.
inline constexpr std::string_view channel_delivery_operation = "channel.deliver";

// True for a shell operation ("family.operation"); a plain name is an application command.
bool is_shell_operation(std::string_view name);

enum class Route {
  command,      // an application command: the command handler decides
  operation,    // a permitted shell operation that the shell knows: run it
  not_allowed,  // "Command {} not allowed by ACL"
  not_found,    // "Command {} not found"
};

// The refusal rule for one call of `name` from a page of `window`. `from_app_page` is false
// for a page that the application scheme did not serve: it reaches no operation at all.
Route route_call(const PermissionSet& permissions, std::string_view window, bool from_app_page,
                 std::string_view name, bool operation_known);

std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

}  // namespace kel::shell
