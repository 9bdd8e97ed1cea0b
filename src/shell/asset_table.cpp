/*
 * Finds the embedded asset for a request path and returns it decompressed with its content type.
 * The path is cleaned and percent-decoded, then turned into a list of candidate keys that are
 * tried in order until one is both present and decompresses completely. The key that answered, not
 * the requested path, decides the content type and the HTML flag. Nothing is cached, so each
 * request decompresses its entry afresh, and the table itself is only read.
 */
#include "shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/text.h"

namespace kel::shell {
namespace {

constexpr std::size_t working_buffer_size = 4096;

struct DecoderDestroy {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Streams the entry through the decoder in 4 KiB pieces. A corrupt or truncated stream, or
// bytes left over after its end, make the entry unusable.
std::optional<std::string> decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDestroy> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  std::string out;
  std::array<std::uint8_t, working_buffer_size> output_buffer;
  std::size_t consumed = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    const std::size_t chunk = std::min(working_buffer_size, compressed.size() - consumed);
    const std::uint8_t* next_in = compressed.data() + consumed;
    std::size_t available_in = chunk;
    // One piece of input can expand to far more than the output buffer holds, so the decoder is
    // called again until it stops asking for room.
    do {
      std::uint8_t* next_out = output_buffer.data();
      std::size_t available_out = output_buffer.size();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                             &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(output_buffer.data()),
                 output_buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The decoder leaves in available_in the bytes it did not take. For a 5000-byte entry whose
    // stream ends at 4990, the pieces are 4096 and 904; the second leaves 10, so consumed becomes
    // 4990 and the entry is refused below.
    consumed += chunk - available_in;

    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (consumed != compressed.size()) return std::nullopt;
      return out;
    }
    // Needs more input: the stream is truncated when there is none left.
    if (consumed == compressed.size()) return std::nullopt;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes the byte XX; a "%" that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, while "%4" is
    // copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, a slash.
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return bytes;
}

std::string_view extension_of(std::string_view key) {
  // Only the last path segment is searched, so a dot in a folder name does not count:
  // "/v1.2/readme" has no extension, and "/app.min.js" has "js".
  const auto slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Folds ASCII letters only, independently of the locale; texts of different lengths are unequal.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool is_html_key(std::string_view key) {
  const auto extension = extension_of(key);
  return equals_ignoring_case(extension, "html") || equals_ignoring_case(extension, "htm");
}

const EmbeddedAsset* find(const AssetTable& table, std::string_view key) {
  // A linear search, so the table needs no particular order; the first entry with the key is used.
  const auto it = std::ranges::find(table.assets, key, &EmbeddedAsset::key);
  return it == table.assets.end() ? nullptr : &*it;
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type types[] = {
      {"html", "text/html"},         {"htm", "text/html"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},
      {"css", "text/css"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},
      {"webp", "image/webp"},        {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"},  {"map", "application/json"},
      {"wasm", "application/wasm"},  {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"txt", "text/plain"},
      {"xml", "application/xml"},
  };
  const auto extension = extension_of(key);
  for (const auto& type : types) {
    if (equals_ignoring_case(extension, type.extension)) return type.content_type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  // Drops a single trailing slash, before decoding, so an encoded one at the end is kept.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  // Decoded escapes can form any bytes, so the result is made valid UTF-8 before it is used as a
  // key.
  std::string path = utf8_lossy(percent_decode(request_path));
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // Keys start with a slash, which was removed above. "/docs/" tries "/docs", "/docs.html",
  // "/docs/index.html" and then "/index.html"; "/" becomes "index.html" and matches on the first
  // try if that entry exists.
  const std::string candidates[] = {
      "/" + path,
      "/" + path + ".html",
      "/" + path + "/index.html",
      "/index.html",
  };
  for (const auto& key : candidates) {
    const EmbeddedAsset* asset = find(table, key);
    if (asset == nullptr) continue;
    auto bytes = decompress(asset->compressed);
    if (!bytes) continue;
    // An unknown path answered by "/index.html" is therefore labelled as HTML, whatever extension
    // was asked for.
    return ServedAsset{
        .key = std::string(asset->key),
        .content_type = std::string(content_type_for(asset->key)),
        .bytes = std::move(*bytes),
        .is_html = is_html_key(asset->key),
    };
  }
  return std::nullopt;
}

}  // namespace kel::shell
