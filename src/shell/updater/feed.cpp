/*
 * Turns the text of a release feed into a Feed, stopping at the first problem with a message that
 * names it. Two helpers read the string values, one allowing absence and the other built on it to
 * demand presence. Top-level keys come first, then the entry for this build's platform, whose
 * errors carry a prefix naming that platform. Version, date and address are kept as plain text,
 * with no check of their form.
 */
#include "shell/updater/feed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace kel::shell::updater {

namespace {

using nlohmann::json;

// There are three outcomes: an error for a value of another type, an empty optional for a missing
// or null key, and the string itself. Callers must test the outer result before the inner one.
std::expected<std::optional<std::string>, std::string> optional_string(const json& object, const char* key,
                                                                       std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("{}`{}` is not a string", where, key));
  return it->get<std::string>();
}

std::expected<std::string, std::string> required_string(const json& object, const char* key,
                                                        std::string_view where) {
  auto value = optional_string(object, key, where);
  if (!value) return std::unexpected(value.error());
  // A null value counts as missing too, but an empty string is present and passes.
  if (!*value) return std::unexpected(fmt::format("{}`{}` is missing", where, key));
  return std::move(**value);
}

}  // namespace

std::expected<Feed, std::string> parse_feed(std::string_view json_text) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("it is not JSON ({})", e.what()));
  }
  if (!document.is_object()) return std::unexpected(std::string("it is not a JSON object"));

  Feed feed;
  auto version = required_string(document, "version", "");
  if (!version) return std::unexpected(version.error());
  feed.version = std::move(*version);
  auto notes = optional_string(document, "notes", "");
  if (!notes) return std::unexpected(notes.error());
  // Missing notes and empty notes become the same empty string, whereas a missing date stays
  // distinguishable from an empty one.
  feed.notes = notes->value_or("");
  auto pub_date = optional_string(document, "pub_date", "");
  if (!pub_date) return std::unexpected(pub_date.error());
  feed.pub_date = std::move(*pub_date);

  const auto platforms = document.find("platforms");
  if (platforms == document.end()) return std::unexpected(std::string("`platforms` is missing"));
  if (!platforms->is_object()) return std::unexpected(std::string("`platforms` is not an object"));
  const auto entry = platforms->find(std::string(feed_platform));
  // This is a success without an artifact. An entry that exists but is null does not end here; it
  // fails the object check below.
  if (entry == platforms->end()) return feed;
  const std::string where = fmt::format("platform \"{}\": ", feed_platform);
  if (!entry->is_object()) return std::unexpected(fmt::format("{}not an object", where));
  auto url = required_string(*entry, "url", where);
  if (!url) return std::unexpected(url.error());
  auto signature = required_string(*entry, "signature", where);
  if (!signature) return std::unexpected(signature.error());
  // Reached only with both strings read, so an artifact has its address and signature or is absent
  // altogether.
  feed.artifact = FeedArtifact{std::move(*url), std::move(*signature)};
  return feed;
}

}  // namespace kel::shell::updater
