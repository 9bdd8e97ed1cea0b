/*
 * Tests reading minisign public keys and signatures and checking a file against them. Malformed
 * texts must be refused with a fitting reason. A key pair and signature made by the real tool then
 * take the whole path: parse both, verify the signature envelope, hash the file through a
 * descriptor, and verify that hash with the same key and signature.
 */
#include "shell/updater/minisign.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kelvorane/build_settings.h>
#include <unistd.h>

#include "native/updater/signing.h"
#include "support/temp_dir.h"

namespace kel::shell::updater {
namespace {

using ::testing::HasSubstr;

TEST(MinisignKey, TheCompiledInReleaseKeyIsAMinisignPublicKeyFile) {
  // 152 Base64 characters decode to at most 152 / 4 * 3 = 114 bytes, which fit the buffer of 120
  // below.
  ASSERT_EQ(settings::updater_pubkey.size(), 152u);
  auto key = parse_public_key_file_base64(settings::updater_pubkey);
  ASSERT_TRUE(key) << key.error();
  // The comment line names the same key id as the key line.
  unsigned char text[120] = {};
  size_t length = 0;
  // Without a set of characters to ignore and without an end pointer, libsodium fails on any
  // character it cannot decode, so success means the whole text was read.
  ASSERT_EQ(
      sodium_base642bin(text, sizeof text, settings::updater_pubkey.data(), settings::updater_pubkey.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  const std::string file(reinterpret_cast<char*>(text), length);
  EXPECT_THAT(file, HasSubstr("minisign public key " + key_id_text(key->key_id) + "\n"));
}

TEST(MinisignKey, RefusesWhatIsNotAPublicKeyFile) {
  // The key line on its own, without the comment line that belongs above it, must not pass as a
  // key file.
  const std::string key_line = "RWRzB4iRTbYRoF91c5W49SiV8IULPXcvoKoc1GcA4vVdNTDxI7GXzazv";
  const std::pair<std::string, const char*> cases[] = {
      {"not base64!", "not valid Base64"},
      {test::base64_of(key_line), "not a minisign public-key file"},
      {test::base64_of("untrusted comment: x\nAAAA\n"), "key line is malformed"},
      // A valid Base64 line of the right length whose algorithm is not Ed25519.
      {test::base64_of("untrusted comment: x\nQUJzB4iRTbYRoF91c5W49SiV8IULPXcvoKoc1GcA4vVdNTDxI7GXzazv\n"),
       "not an Ed25519 minisign key"},
  };
  for (const auto& [text, error] : cases) {
    auto key = parse_public_key_file_base64(text);
    ASSERT_FALSE(key) << text;
    EXPECT_THAT(key.error(), HasSubstr(error)) << text;
  }
}

TEST(MinisignSignature, RefusesWhatIsNotASignatureFile) {
  // Two lines are too few to be a signature file; four lines get further and fail on their
  // contents.
  const std::pair<std::string, const char*> cases[] = {
      {"", "not a minisign signature file"},
      {"untrusted comment: a\nAAAA\n", "not a minisign signature file"},
      {"untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n", "signature lines are malformed"},
  };
  for (const auto& [text, error] : cases) {
    auto signature = parse_signature_file(text);
    ASSERT_FALSE(signature) << text;
    EXPECT_THAT(signature.error(), HasSubstr(error)) << text;
  }
  EXPECT_THAT(parse_signature_file_base64("%%%").error(), HasSubstr("not valid Base64"));
}

TEST(MinisignSignature, VerifiesWhatTheToolSigned) {
  test::TestKey signer;
  test::TempDir dir;
  const auto file = dir / "artifact";
  std::string bytes(200000, '\0');
  // The values wrap at 256, so byte 37 is 259 - 256 = 3.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(file, bytes);

  auto key = parse_public_key_file_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  auto signature =
      parse_signature_file_base64(test::base64_of(signer.sign(file, "version:1.2.3 file:artifact")));
  ASSERT_TRUE(signature) << signature.error();
  EXPECT_EQ(signature->trusted_comment, "version:1.2.3 file:artifact");
  EXPECT_EQ(signature->key_id, key->key_id);
  // This step takes only the key and the signature; the file has not been read yet.
  ASSERT_TRUE(verify_signature_envelope(*key, *signature));

  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The descriptor is closed before the result is checked, so a failed ASSERT does not leak it.
  auto hash = hash_fd(fd);
  ::close(fd);
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_TRUE(verify_file_hash(*key, *signature, *hash));

  // The streamed hash is the one-shot BLAKE2b-512 of the bytes.
  Blake2b512 whole{};
  // A null key of length 0 selects the unkeyed hash, and the size of the array sets the output
  // length.
  crypto_generichash(whole.data(), whole.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  EXPECT_EQ(*hash, whole);
}

}  // namespace
}  // namespace kel::shell::updater
