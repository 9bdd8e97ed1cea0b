/*
 * Exercises the lookup and decompression of embedded assets on small tables built in memory. Text
 * is Brotli-compressed into a Table, which owns the keys and bytes and hands out an AssetTable;
 * serve_asset gets that and a request path, and its answer is compared by key, bytes, content type
 * and HTML flag. Damaged streams sit in the same table as good ones, so the lookups also show an
 * undecodable entry giving way to the next fallback. Each test keeps its Table alive while serving
 * from it.
 */
#include "shell/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace kel::shell {
namespace {

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Goes in as the capacity of the buffer and comes back as the compressed length, so the resize
  // has to follow the encoder call.
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Bytes that do not compress, so that the stored entry spans several 4 KiB input pieces.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t state = 12345;
  for (auto& c : out) {
    // A linear congruential step that wraps modulo 2^32, so every run gets the same bytes. Only
    // the top byte is used, because the low bits of such a generator repeat after a few steps (the
    // lowest just alternates) and would compress.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return out;
}

// 20000 / 4096 is about 4.9, so the stored entry needs at least five input pieces.
const std::string big_noise = noise(20000);
// 1 << 20 is 1048576 bytes, which makes 256 output pieces of 4096.
const std::string big_text(1 << 20, 'k');  // many 4 KiB output pieces from a few input bytes

// A table built the way the generator builds it: every entry Brotli-compressed.
class Table {
 public:
  // Stores the bytes as given, without compressing them, which lets a test insert a damaged
  // stream. The entry is built from the stored elements, since the parameters have been moved from
  // by then.
  void add(std::string key, std::vector<std::uint8_t> stored) {
    keys_.push_back(std::move(key));
    bytes_.push_back(std::move(stored));
    entries_.push_back({keys_.back(), bytes_.back()});
  }
  void add_text(std::string key, const std::string& text) { add(std::move(key), brotli(text)); }
  AssetTable table() const { return AssetTable{entries_}; }

 private:
  // Deques rather than vectors: push_back on a deque leaves references to its elements valid. A
  // growing vector would relocate the strings, and a short string holds its characters inside
  // itself, so a view of an earlier key would dangle.
  std::deque<std::string> keys_;
  std::deque<std::vector<std::uint8_t>> bytes_;
  std::vector<EmbeddedAsset> entries_;
};

Table page_table() {
  Table t;
  t.add_text("/index.html", "<p>root</p>");
  t.add_text("/about.html", "<p>about</p>");
  t.add_text("/docs/index.html", "<p>docs</p>");
  t.add_text("/assets/index-AbCd1234.js", "console.log(1)");
  t.add_text("/caf\xc3\xa9.txt", "accent");
  // The key contains U+FFFD itself, so "/bad%FF.txt" finds it once its invalid byte has been
  // replaced.
  t.add_text("/bad\xef\xbf\xbd.txt", "replaced");
  t.add_text("/50%.txt", "literal percent");
  t.add_text("/a b.css", "space");
  t.add_text("/noise.bin", big_noise);
  t.add_text("/large.txt", big_text);
  t.add("/corrupt.js", {0x1b, 0xff, 0xff, 0xff, 0x00, 0x13, 0x37});
  auto truncated = brotli(big_noise);
  // Half of a valid stream: the decoder runs out of input before the stream ends.
  truncated.resize(truncated.size() / 2);
  t.add("/truncated.js", truncated);
  auto trailing = brotli("trailing");
  // The stream is complete but one byte follows it. Leftover input makes the entry count as
  // undecodable, even though all of its text could be read.
  trailing.push_back(0x00);
  t.add("/trailing.js", trailing);
  t.add("/guide", {0xde, 0xad});  // fails to decompress: the ".html" fallback answers
  t.add_text("/guide.html", "<p>guide</p>");
  return t;
}

// The served key is that of the entry that answered and often differs from the request: "/docs/"
// is answered by "/docs/index.html".
struct Case {
  const char* request;
  const char* served_key;
};

TEST(ServeAsset, LooksUpWithTheFallbacks) {
  const Table t = page_table();
  const Case cases[] = {
      // the root and the document itself
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      // a key, also without its leading "/" and with one trailing "/"
      {"/assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
      {"assets/index-AbCd1234.js", "/assets/index-AbCd1234.js"},
      {"/assets/index-AbCd1234.js/", "/assets/index-AbCd1234.js"},
      // only one trailing "/" is removed, only one leading "/"
      {"/about//", "/index.html"},
      {"//about", "/index.html"},
      // ".html", then "/index.html"
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      // nothing matches: the document
      {"/missing", "/index.html"},
      {"/missing/deeper.png", "/index.html"},
      {"/assets", "/index.html"},
      // percent escapes: decoded before the lookup, invalid UTF-8 becomes U+FFFD,
      // a "%" that starts no escape stays
      {"/caf%C3%A9.txt", "/caf\xc3\xa9.txt"},
      {"/caf%c3%a9.txt", "/caf\xc3\xa9.txt"},
      {"/bad%FF.txt", "/bad\xef\xbf\xbd.txt"},
      {"/50%.txt", "/50%.txt"},
      {"/50%25.txt", "/50%.txt"},
      {"/a%20b.css", "/a b.css"},
      {"/docs%2Findex.html", "/docs/index.html"},
      {"/%61bout", "/about.html"},
      // entries larger than one 4 KiB working buffer, in and out
      {"/noise.bin", "/noise.bin"},
      {"/large.txt", "/large.txt"},
      // an entry that fails to decompress counts as missing
      {"/corrupt.js", "/index.html"},
      {"/truncated.js", "/index.html"},
      {"/trailing.js", "/index.html"},
      {"/guide", "/guide.html"},
  };
  for (const auto& c : cases) {
    // Adds the request to every failure message in this round, including the ASSERT, which ends
    // the whole test at the first unanswered request.
    SCOPED_TRACE(c.request);
    const auto served = serve_asset(t.table(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.served_key);
  }
}

TEST(ServeAsset, AnswersTheDecompressedBytesWithTypeAndHtmlFlag) {
  const Table t = page_table();
  struct Expected {
    const char* request;
    // A std::string, not a C string, because the noise may contain zero bytes, which would cut the
    // comparison short.
    std::string bytes;
    const char* content_type;
    bool is_html;
  };
  // Type and HTML flag follow the entry that answered, not the request: "/docs" has no extension,
  // yet it comes back as text/html.
  const Expected cases[] = {
      {"/", "<p>root</p>", "text/html", true},
      {"/docs", "<p>docs</p>", "text/html", true},
      {"/assets/index-AbCd1234.js", "console.log(1)", "text/javascript", false},
      {"/noise.bin", big_noise, "application/octet-stream", false},
      {"/large.txt", big_text, "text/plain", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const auto served = serve_asset(t.table(), c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->bytes, c.bytes);
    EXPECT_EQ(served->content_type, c.content_type);
    EXPECT_EQ(served->is_html, c.is_html);
  }
}

TEST(ServeAsset, NothingWhenNotEvenTheDocumentCanBeServed) {
  Table broken;
  // The document is present but does not decompress, so the last fallback fails as well and
  // nothing is served.
  broken.add("/index.html", {0x01, 0x02, 0x03});
  broken.add_text("/app.js", "x");
  EXPECT_FALSE(serve_asset(Table{}.table(), "/").has_value());
  EXPECT_FALSE(serve_asset(broken.table(), "/missing").has_value());
  // A broken document does not affect other entries: a key that matches and decodes is answered
  // before any fallback is tried.
  EXPECT_EQ(serve_asset(broken.table(), "/app.js")->bytes, "x");
}

TEST(ContentType, FollowsTheExtension) {
  // The last extension decides, in either case of letters: "/assets/index.js.map" is JSON, not
  // JavaScript, and "/LOGO.PNG" is a PNG. A dot in a folder name does not count, so
  // "/dotted.dir/file" has no extension. Unknown or absent extensions, and an empty key, give
  // application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/page.htm", "text/html"},
      {"/assets/index-AbCd1234.js", "text/javascript"},
      {"/module.mjs", "text/javascript"},
      {"/assets/index-AbCd1234.css", "text/css"},
      {"/kelvorane-logo.svg", "image/svg+xml"},
      {"/kelvorane-logo.png", "image/png"},
      {"/LOGO.PNG", "image/png"},
      {"/photo.jpg", "image/jpeg"},
      {"/favicon.ico", "image/vnd.microsoft.icon"},
      {"/data.json", "application/json"},
      {"/assets/index.js.map", "application/json"},
      {"/font.woff2", "font/woff2"},
      {"/font.woff", "font/woff"},
      {"/robots.txt", "text/plain"},
      {"/module.wasm", "application/wasm"},
      {"/no-extension", "application/octet-stream"},
      {"/dotted.dir/file", "application/octet-stream"},
      {"/archive.tar.xz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(content_type_for(key), type);
  }
}

}  // namespace
}  // namespace kel::shell
