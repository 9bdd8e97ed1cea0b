/*
 * Checks how the grants of a window decide what a call from its page may reach. Grant lists, taken
 * from the configuration or written in a test, are resolved into a PermissionSet; route_call
 * consults it, together with the window, the page's origin and whether the operation exists, and
 * picks a command, an operation or one of two refusals. URL scopes come from the same set and are
 * matched as glob patterns. Several tests resolve the real configuration, so a changed grant shows
 * up here as a different route, count or scope.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <string>

#include "config/app_config.h"

namespace kel::shell {
namespace {

// A failed resolution is recorded but does not stop the test, because ASSERT cannot be used in a
// function that returns a value. The caller then goes on with an empty set, so further failures
// may follow from the first.
PermissionSet configured() {
  auto set = resolve_permissions(config::permission_grants());
  EXPECT_TRUE(set.has_value()) << set.error();
  return set.value_or(PermissionSet{});
}

TEST(RefusalRule, RoutesEveryKindOfCall) {
  const auto permissions = configured();
  // The checks have an order. A page from elsewhere is refused first, even for a plain command. A
  // name without a dot then goes to the command handler, whatever the grants say. A dotted name
  // needs its grant before anything else, and only a granted one is told apart as operation or not
  // found. An ungranted name therefore gets the same refusal whether or not it is built.
  const struct {
    std::string_view name;
    // Passed in rather than looked up, so that granted and built vary independently: "app.version"
    // is granted but not known here, which gives not_found.
    bool operation_known;
    bool from_app_page;
    Route expected;
  } cases[] = {
      {"coordinator_url", false, true, Route::command},        // application commands need no grant
      {"no_such_command", false, true, Route::command},        // the command handler refuses it
      {"fs.read_text_file", false, true, Route::not_allowed},  // never granted
      {"fs.read_text_file", true, true, Route::not_allowed},   // known or not
      {"os.platform", true, true, Route::not_allowed},
      {"log.log", true, true, Route::not_allowed},
      {"updater.download", true, true, Route::not_allowed},  // other updater, process, shell operations
      {"process.exit", true, true, Route::not_allowed},
      {"shell.execute", true, true, Route::not_allowed},
      {"nosuch.family", false, true, Route::not_allowed},
      {"app.version", false, true, Route::not_found},  // granted, not built
      {"window.is_maximized", false, true, Route::not_found},
      {"updater.check", true, true, Route::operation},
      {"updater.download_and_install", true, true, Route::operation},
      {"process.relaunch", true, true, Route::operation},
      {"shell.open", true, true, Route::operation},
      {"opener.open_url", true, true, Route::operation},
      {"events.listen", true, true, Route::operation},
      {"channel.deliver", false, true, Route::not_found},  // always allowed
      {"channel.deliver", true, true, Route::operation},
      {"coordinator_url", false, false, Route::not_allowed},  // a page from elsewhere reaches nothing
      {"events.listen", true, false, Route::not_allowed},
      {"App.version", false, true, Route::not_allowed},  // names match exactly
      {"app.version ", false, true, Route::not_allowed},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_call(permissions, "main", c.from_app_page, c.name, c.operation_known), c.expected)
        << c.name;
  // Another window has no grants.
  EXPECT_EQ(route_call(permissions, "other", true, "app.version", false), Route::not_allowed);
}

TEST(RefusalRule, Texts) {
  EXPECT_EQ(not_allowed_text("fs.read_text_file"), "Command fs.read_text_file not allowed by ACL");
  EXPECT_EQ(not_found_text("app.version"), "Command app.version not found");
}

TEST(PermissionSet, GrantsWhatThePageNeedsAndEveryListedFamily) {
  const auto permissions = configured();
  // An ASSERT, because at("main") below would throw if the window were absent.
  ASSERT_EQ(permissions.windows.size(), 1u);
  const auto& main = permissions.windows.at("main");
  std::map<std::string, int> per_family;
  // The family is the text before the first dot, so "opener.open_url" counts towards "opener".
  for (const auto& [operation, scope] : main) ++per_family[operation.substr(0, operation.find('.'))];
  const std::map<std::string, int> expected{
      {"app", 8},     {"events", 4},    {"image", 5}, {"menu", 22},   {"opener", 2},
      {"path", 8},    {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
      {"updater", 2}, {"process", 1},   {"shell", 1},
  };
  // Comparing whole maps catches a family that was added or dropped as well as a changed count.
  EXPECT_EQ(per_family, expected);
  // Only the opener's open carries a scope.
  for (const auto& [operation, scope] : main) {
    if (operation == "opener.open_url")
      EXPECT_EQ(scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    else
      EXPECT_TRUE(scope.empty()) << operation;
  }
}

TEST(PermissionSet, ResolutionRefusesMalformedGrants) {
  // A list holding one empty pattern, which is an error. That differs from a grant without
  // patterns, such as {"app.version"}, which is valid and has an empty scope.
  constexpr std::string_view empty_pattern[] = {""};
  // A grant must read as family, one dot, operation, with neither side empty and the family known.
  // "fs.read.file" fails on its second dot, ".open" on its empty family. The error repeats the
  // grant and its window, so that the faulty entry can be found.
  const struct {
    Grant grant;
    std::string_view window;
    std::string expected_error;
  } cases[] = {
      {{"read_text_file"},
       "main",
       "the grant \"read_text_file\" of window \"main\" names no known operation"},
      {{"nosuch.open"}, "main", "the grant \"nosuch.open\" of window \"main\" names no known operation"},
      {{"fs."}, "main", "the grant \"fs.\" of window \"main\" names no known operation"},
      {{".open"}, "main", "the grant \".open\" of window \"main\" names no known operation"},
      {{"fs.read.file"}, "main", "the grant \"fs.read.file\" of window \"main\" names no known operation"},
      {{"opener.open_url", empty_pattern}, "main", "the grant \"opener.open_url\" has an empty URL pattern"},
      {{"app.version"}, "", "a grant list names no window"},
  };
  for (const auto& c : cases) {
    // Spans of length 1 over a single grant and a single list take the place of arrays; both
    // objects outlive the call that reads them.
    const GrantList list{c.window, std::span(&c.grant, 1)};
    const auto resolved = resolve_permissions(std::span(&list, 1));
    ASSERT_FALSE(resolved.has_value()) << c.grant.operation;
    EXPECT_EQ(resolved.error(), c.expected_error);
  }
}

TEST(PermissionSet, ListsForOneWindowMerge) {
  constexpr std::string_view https[] = {"https://*"};
  constexpr std::string_view mail[] = {"mailto:*"};
  const Grant first[] = {{"opener.open_url", https}, {"app.version"}};
  const Grant second[] = {{"opener.open_url", mail}};
  // The same window is listed twice. Its operations are united, and the patterns of an operation
  // named in both lists are joined in list order; the second list does not replace the first.
  const GrantList lists[] = {{"main", first}, {"main", second}};
  const auto resolved = resolve_permissions(lists);
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_TRUE(resolved->granted("main", "app.version"));
  const auto scope = resolved->url_scope("main", "opener.open_url");
  EXPECT_EQ(std::vector<std::string>(scope.begin(), scope.end()),
            (std::vector<std::string>{"https://*", "mailto:*"}));
}

TEST(UrlScope, GlobPatterns) {
  const struct {
    std::string_view pattern, text;
    bool expected;
  } cases[] = {
      {"https://*", "https://example.org/a?b", true},
      {"https://*", "https://", true},
      {"https://*", "http://example.org", false},
      {"https://*", "HTTPS://example.org", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*c", "abcbc", true},
      {"exact", "exact", true},
      {"exact", "exactly", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
}

TEST(UrlScope, OpenerAllowsOnlyItsFourSchemes) {
  const auto permissions = configured();
  const auto scope = permissions.url_scope("main", "opener.open_url");
  // A scope allows a URL when one of its patterns matches. Each of the four starts with a literal
  // scheme, so the empty string matches none. Only the scheme is checked: "tel:+123" passes here,
  // although the address pattern of shell.open refuses it.
  const struct {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://example.org/register", true},
      {"http://localhost:1/", true},
      {"mailto:someone@example.org", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_allows(scope, c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace kel::shell
