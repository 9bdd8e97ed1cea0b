/*
 * Checks how the JSON text of an update feed becomes either a release or an error that names the
 * faulty part. The tests go from a full release through one without its optional parts to a table
 * of broken texts. Only the linux-x86_64 entry matters for the artifact here.
 */
#include "shell/updater/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kel::shell::updater {
namespace {

using ::testing::HasSubstr;

TEST(Feed, ReadsAReleaseWithOurPlatform) {
  // The unknown key and the entry for another platform must be passed over without an error.
  auto feed = parse_feed(R"({
    "version": "0.9.0", "notes": "Faster start", "pub_date": "2025-01-31T12:00:00Z", "extra": 1,
    "platforms": {
      "darwin-aarch64": {"url": "https://example.invalid/mac"},
      "linux-x86_64": {"url": "https://example.invalid/kelvorane-node-ui", "signature": "c2ln"}
    }
  })");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version, "0.9.0");
  EXPECT_EQ(feed->notes, "Faster start");
  EXPECT_EQ(feed->pub_date, "2025-01-31T12:00:00Z");
  ASSERT_TRUE(feed->artifact);
  EXPECT_EQ(feed->artifact->url, "https://example.invalid/kelvorane-node-ui");
  EXPECT_EQ(feed->artifact->signature, "c2ln");
}

TEST(Feed, OptionalPartsMayBeLeftOut) {
  // The windows-x86_64 entry has no url, yet the feed is accepted, so entries of other platforms
  // are not checked. Having none for this platform is no error either: the artifact stays empty.
  auto feed = parse_feed(R"({"version": "0.9.0", "platforms": {"windows-x86_64": {}}})");
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->notes, "");
  EXPECT_FALSE(feed->pub_date);
  EXPECT_FALSE(feed->artifact);
}

TEST(Feed, SaysWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"<html>Not JSON</html>", "it is not JSON"},
      {"", "it is not JSON"},
      {"[1, 2]", "it is not a JSON object"},
      {R"({"platforms": {}})", "`version` is missing"},
      {R"({"version": 9, "platforms": {}})", "`version` is not a string"},
      {R"({"version": "0.9.0", "notes": ["a"], "platforms": {}})", "`notes` is not a string"},
      {R"({"version": "0.9.0"})", "`platforms` is missing"},
      {R"({"version": "0.9.0", "platforms": []})", "`platforms` is not an object"},
      {R"({"version": "0.9.0", "platforms": {"linux-x86_64": "x"}})",
       "platform \"linux-x86_64\": not an object"},
      {R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "platform \"linux-x86_64\": `url` is missing"},
      {R"({"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "u", "signature": 1}}})",
       "platform \"linux-x86_64\": `signature` is not a string"},
  };
  for (const auto& [text, error] : cases) {
    auto feed = parse_feed(text);
    ASSERT_FALSE(feed) << text;
    // Compares a part only, so the message may carry more text around the reason.
    EXPECT_THAT(feed.error(), HasSubstr(error)) << text;
  }
}

}  // namespace
}  // namespace kel::shell::updater
