// The asset table and the window icon that the build generated from the page and the logo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "shell/asset_table.h"

namespace kel::shell {
namespace {

std::uint32_t big_endian_32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

TEST(EmbeddedAssets, ServesTheDocumentAndBothLogos) {
  const AssetTable& table = embedded_assets();
  ASSERT_TRUE(std::ranges::any_of(table.assets, [](const EmbeddedAsset& a) { return a.key == "/index.html"; }));

  const auto document = serve_asset(table, "/");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->key, "/index.html");
  EXPECT_TRUE(document->is_html);
  EXPECT_NE(document->bytes.find("/kelvorane-logo.svg"), std::string::npos);

  const auto drawing = serve_asset(table, "/kelvorane-logo.svg");
  ASSERT_TRUE(drawing.has_value());
  EXPECT_EQ(drawing->key, "/kelvorane-logo.svg");
  EXPECT_NE(drawing->bytes.find("viewBox=\"0 0 100 100\""), std::string::npos);

  const auto png = serve_asset(table, "/kelvorane-logo.png");
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(png->key, "/kelvorane-logo.png");
  EXPECT_EQ(png->content_type, "image/png");
  ASSERT_GT(png->bytes.size(), 26u);
  EXPECT_EQ(png->bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->bytes.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian_32(png->bytes, 16), 1024u);  // width
  EXPECT_EQ(big_endian_32(png->bytes, 20), 1024u);  // height
  EXPECT_EQ(png->bytes[24], 8);                     // bits per channel
  EXPECT_EQ(png->bytes[25], 6);                     // colour type: RGBA
}

TEST(EmbeddedAssets, WindowIconIsStraightRgbaOnTransparency) {
  const auto icon = window_icon_rgba();
  static_assert(decltype(icon)::extent == 4096);
  auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);  // the core
  // Straight alpha: some faint edge pixel has a colour channel above its alpha, which
  // premultiplied pixels never have.
  bool straight = false;
  for (int i = 0; i < 32 * 32; ++i) {
    const auto a = icon[i * 4 + 3];
    if (a > 0 && a < 128 && std::max({icon[i * 4], icon[i * 4 + 1], icon[i * 4 + 2]}) > a) straight = true;
  }
  EXPECT_TRUE(straight);
}

}  // namespace
}  // namespace kel::shell
