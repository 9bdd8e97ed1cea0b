/*
 * Pins the compiled-in configuration that the shell starts from: the content security policy, the
 * pattern for addresses to open, the package identity, the main window and the assembled
 * application context. Most expected values are written out, so changing a setting means changing
 * its test. The connect origins, the identifier and the feed address are compared with the build
 * settings themselves. The tests share no state and can run in any order.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>
#include <kelvorane/build_settings.h>

#include "shell/open_address.h"

namespace kel {
namespace {

TEST(ContentSecurityPolicy, FourDirectivesInOrder) {
  // Each origin brings its own leading space, so the joined text can follow 'self' directly and
  // the next directive can start with "; ".
  std::string origins;
  for (const auto origin : settings::connect_src) origins += " " + std::string(origin);
  EXPECT_EQ(config::content_security_policy(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'" + origins +
                "; img-src 'self' data: asset: https:");
  ASSERT_EQ(std::size(settings::connect_src), 5u);
  for (const auto origin : settings::connect_src) {
    EXPECT_TRUE(origin.starts_with("https://")) << origin;
    // A space, semicolon or quote inside an origin would end the source or the directive early and
    // change what the policy means.
    EXPECT_EQ(origin.find_first_of(" ;'"), std::string_view::npos) << origin;
  }
}

TEST(ContentSecurityPolicy, DefaultOrigins) {
  // The values this build ships with unless a packager overrides them.
  if (settings::connect_src[0] != "https://api.mainnet-beta.solana.com") GTEST_SKIP() << "origins overridden";
  // The test above builds its expectation from the same settings as the code, so the whole policy
  // is also spelled out once.
  EXPECT_EQ(
      config::content_security_policy(),
      "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
      "https://api.mainnet-beta.solana.com https://api.devnet.solana.com https://api.testnet.solana.com "
      "https://github.com https://objects.githubusercontent.com; img-src 'self' data: asset: https:");
}

TEST(ShellOpen, AddressPattern) {
  const struct {
    std::string_view address;
    bool allowed;
  } cases[] = {
      {"https://example.org/register", true},
      {"http://localhost:1420/", true},
      {"mailto:someone@example.org", true},
      {"tel:0123456", true},
      {"https://a", false},  // a word character, then at least one more character
      {"https://ab", true},
      {"https://", false},
      {"https:///etc", false},  // no word character after the slashes
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://example.org", false},  // anchored at the start
      {"HTTPS://example.org", false},
      {"mailto:", false},
      {"tel:+123", false},
      {"https://a\nb", false},
  };
  const auto config = config::shell_open();
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.address_pattern, R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  for (const auto& c : cases)
    EXPECT_EQ(shell::address_matches(config.address_pattern, c.address), c.allowed) << c.address;
}

TEST(Identity, FromTheBuildSettings) {
  const auto package = config::package_info();
  ASSERT_TRUE(package.has_value()) << package.error();
  EXPECT_EQ(package->product_name, "Kelvorane Node");
  EXPECT_EQ(package->version_text, "0.8.97");
  EXPECT_EQ(package->version, (shell::SemVer{0, 8, 97, "", ""}));
  EXPECT_EQ(package->project_name, "kelvorane-node-ui");
  EXPECT_EQ(package->authors, "Kelvorane");
  EXPECT_EQ(package->description, "Kelvorane Node Desktop UI");
  EXPECT_EQ(package->identifier, settings::app_identifier);
}

TEST(Window, MainWindow) {
  const auto window = config::main_window();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Kelvorane Node");
  EXPECT_EQ(std::pair(window.width, window.height), std::pair(1100, 750));
  EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(800, 600));
  EXPECT_TRUE(window.centred);
}

TEST(AppContext, BuildsWithTheResolvedPermissions) {
  // 32 by 32 pixels of four bytes make the 4096 that the fixed-size span demands.
  static const std::uint8_t icon[32 * 32 * 4] = {};
  const auto context = build_app_context(shell::AssetTable{}, std::span<const std::uint8_t, 4096>(icon));
  ASSERT_TRUE(context.has_value()) << context.error();
  EXPECT_TRUE(context->permissions.granted("main", "updater.check"));
  EXPECT_FALSE(context->permissions.granted("main", "fs.read_text_file"));
  EXPECT_EQ(context->updater.feed_url, settings::release_feed_url);
  EXPECT_EQ(context->window_icon.size(), 4096u);
}

}  // namespace
}  // namespace kel
