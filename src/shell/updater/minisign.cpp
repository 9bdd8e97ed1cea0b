/*
 * Turns minisign text into fixed-size byte arrays and checks them with libsodium. The parsers test
 * only layout and sizes, so a parsed Signature proves nothing yet. Verification takes two steps
 * around the download: verify_signature_envelope settles the algorithm, the key id and the trusted
 * comment, then hash_fd runs the file through a FileHasher and verify_file_hash checks the digest.
 * The second step does not repeat the tests of the first, so call them in that order. Failures
 * come back as clauses for the caller to build into its own message.
 */
#include "shell/updater/minisign.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/text.h"

namespace kel::shell::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void ensure_sodium() {
  // Idempotent and thread-safe; it only fails when no randomness source exists, which
  // verification does not need.
  static const int once = sodium_init();
  (void)once;
}

// Standard Base64 (with padding) of at most `max_size` bytes, all of `text` consumed; else none.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::size_t max_size,
                                                       const char* ignore = nullptr) {
  // `max_size` is also a check: libsodium fails once the output would outgrow the buffer, so an
  // overlong key or signature line is refused here. Callers decoding a whole file pass the text's
  // own length, which is always enough because Base64 shrinks when decoded.
  std::vector<std::uint8_t> bytes(max_size);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops at a foreign character:
  // "QUJD!" decodes to three bytes with `end` at the "!". Comparing `end` with the text's end is
  // what refuses such input.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), ignore, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The text's lines, without their "\n" (or "\r\n"); a final newline ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so its buffer must outlive them. "a\r\nb\n" gives "a" and "b",
  // "a\n\n" gives "a" and an empty line, and empty text gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto at = text.find('\n');
    auto line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// Does no bounds check: `in` must hold at least offset + N bytes. The parsers compare the exact
// decoded size before they call it.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& in, std::size_t offset) {
  std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key_file_base64(std::string_view base64) {
  const auto file = decode_base64(base64, base64.size());
  if (!file) return std::unexpected(std::string("the public key is not valid Base64"));
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
    return std::unexpected(std::string("the public key is not a minisign public-key file"));
  }
  // 42 bytes are a 2-byte algorithm, an 8-byte key id and a 32-byte key, hence the offsets 0, 2
  // and 10 below. The limit refuses longer lines, the size test shorter ones.
  const auto key = decode_base64(lines[1], 42);
  if (!key || key->size() != 42) {
    return std::unexpected(std::string("the public key's key line is malformed"));
  }
  // Keys carry "Ed" even though the signatures accepted later carry "ED"; the capital D marks
  // prehashing, which is a property of the signature and not of the key.
  if ((*key)[0] != 'E' || (*key)[1] != 'd') {
    return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
  }
  PublicKey result;
  copy_into(result.key_id, *key, 2);
  copy_into(result.key, *key, 10);
  return result;
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix)) {
    return std::unexpected(std::string("it is not a minisign signature file"));
  }
  // 74 bytes are the algorithm (2), the key id (8) and the signature (64). Any algorithm passes
  // here; verify_signature_envelope judges it, so that it can name the reason.
  const auto signature = decode_base64(lines[1], 74);
  const auto global = decode_base64(lines[3], 64);
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("its signature lines are malformed"));
  }
  Signature result;
  copy_into(result.algorithm, *signature, 0);
  copy_into(result.key_id, *signature, 2);
  copy_into(result.signature, *signature, 10);
  // Kept byte for byte, without trimming, because the global signature covers exactly these bytes.
  result.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_into(result.global_signature, *global, 0);
  return result;
}

std::expected<Signature, std::string> parse_signature_file_base64(std::string_view base64) {
  const auto file = decode_base64(base64, base64.size(), "\r\n");
  if (!file) return std::unexpected(std::string("it is not valid Base64"));
  return parse_signature_file(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::string key_id_text(const KeyId& id) {
  std::string text;
  // The id is stored least significant byte first, so it is printed backwards: bytes 01 02 03 04
  // 05 06 07 08 read 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

std::expected<void, std::string> verify_signature_envelope(const PublicKey& key, const Signature& signature) {
  ensure_sodium();
  // A legacy signature covers the file's bytes themselves, while verify_file_hash hands libsodium
  // the hash as the message, so it could not match. Testing for it first gives a clearer error
  // than "unknown algorithm".
  if (signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd') {
    return std::unexpected(
        std::string("it is a legacy signature of the whole file; only prehashed signatures are accepted"));
  }
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') {
    return std::unexpected(std::string("it uses an unknown signature algorithm"));
  }
  // The id only tells which key to expect and makes for a helpful message; the proof is the
  // signature check below.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("it was made with key {}, not with the release key {}",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The signed message is the 64 signature bytes followed directly by the comment, without its
  // prefix or a separator: a 20-byte comment makes 84 bytes.
  std::vector<std::uint8_t> signed_part(signature.signature.begin(), signature.signature.end());
  signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("its trusted comment does not match its signature"));
  }
  return {};
}

std::expected<void, std::string> verify_file_hash(const PublicKey& key, const Signature& signature,
                                                  const Blake2b512& file_hash) {
  ensure_sodium();
  if (crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the downloaded file does not match its signature"));
  }
  return {};
}

FileHasher::FileHasher() {
  ensure_sodium();
  // The output length is one of BLAKE2b's parameters, so a shorter one would give a different
  // digest, not a prefix of this one. It must match the 64 bytes that finish() asks for.
  crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void FileHasher::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(&state_, bytes.data(), bytes.size());
}

// Ends the hash; a further message needs a new FileHasher.
Blake2b512 FileHasher::finish() {
  Blake2b512 hash{};
  crypto_generichash_final(&state_, hash.data(), hash.size());
  return hash;
}

std::expected<Blake2b512, std::string> hash_fd(int fd) {
  // The updater hashes through the descriptor it has just written to, whose offset is then at the
  // end; without the seek the loop would read nothing. A descriptor that cannot seek, such as a
  // pipe, fails here.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  FileHasher hasher;
  std::vector<std::uint8_t> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so trying again skips nothing.
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

}  // namespace kel::shell::updater
