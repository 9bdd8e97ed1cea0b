// minisign public keys and signatures, verified with libsodium. Only prehashed signatures
// ("ED": Ed25519 over the BLAKE2b-512 hash of the file) are accepted; every signature also
// carries a trusted comment, covered by a second (global) signature.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kel::shell::updater {

using KeyId = std::array<std::uint8_t, 8>;
using Blake2b512 = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the Base64 text of a minisign public-key file (its comment line, then its key
// line), the form in which the key is compiled in.
std::expected<PublicKey, std::string> parse_public_key_file_base64(std::string_view base64);

// A signature from the text of a minisign signature file (four lines).
std::expected<Signature, std::string> parse_signature_file(std::string_view text);

// The same from the file text's Base64 form (line breaks in it are ignored).
std::expected<Signature, std::string> parse_signature_file_base64(std::string_view base64);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const KeyId& id);

// Checks what can be checked without the file: prehashed algorithm, the key id, and the global
// signature over the signature and its trusted comment. The error says which check failed.
std::expected<void, std::string> verify_signature_envelope(const PublicKey& key, const Signature& signature);

// Checks the file's signature against its BLAKE2b-512 hash (after verify_signature_envelope).
std::expected<void, std::string> verify_file_hash(const PublicKey& key, const Signature& signature,
                                                  const Blake2b512& file_hash);

// Incremental BLAKE2b-512, unkeyed, as minisign hashes a file.
class FileHasher {
 public:
  FileHasher();
  void update(std::span<const std::uint8_t> bytes);
  Blake2b512 finish();

 private:
  crypto_generichash_state state_;
};

// Hashes everything from the start of `fd` to its end. The error is an OS error text.
std::expected<Blake2b512, std::string> hash_fd(int fd);

}  // namespace kel::shell::updater
