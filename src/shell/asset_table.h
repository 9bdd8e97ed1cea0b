// The page's assets, compiled into the program Brotli-compressed, and the rule by which the
// application scheme serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kel::shell {

struct EmbeddedAsset {
  std::string_view key;                      // "/index.html", "/assets/index-XXXXXXXX.js", ...
  std::span<const std::uint8_t> compressed;  // Brotli
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;
};

struct ServedAsset {
  std::string key;           // the entry that answered, e.g. "/index.html"
  std::string content_type;  // from the extension
  std::string bytes;         // decompressed
  bool is_html = false;      // HTML answers carry the content security policy
};

// Looks a request path up with the fallbacks (".html", "/index.html", then "index.html") and
// decompresses the entry; an entry that fails to decompress counts as missing. None only when
// not even "index.html" can be served.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The content type for a key, by its extension.
std::string_view content_type_for(std::string_view key);

// Generated at build time from the page's build output and the logo (the kel_embedded_assets
// library): the asset table and the raw 32 x 32 RGBA window icon.
const AssetTable& embedded_assets();
std::span<const std::uint8_t, 32 * 32 * 4> window_icon_rgba();

}  // namespace kel::shell
