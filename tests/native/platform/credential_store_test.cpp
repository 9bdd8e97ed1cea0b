#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include "support/rerun.h"

namespace kel {
namespace {

using test::SecretService;

// What each operation gives for an entry that does not exist yet, by the state of the store.
struct StoreCase {
  SecretService store;
  bool opens;
  bool sets;
};

void PrintTo(const StoreCase& c, std::ostream* os) {
  *os << test::to_string(c.store);
}

class CredentialStore : public ::testing::TestWithParam<StoreCase> {};

TEST_P(CredentialStore, Operations) {
  if (test::rerun_in_private_session(GetParam().store)) return;
  auto entry = credential::open("kel-test-service", "account-a");
  ASSERT_EQ(entry.has_value(), GetParam().opens);
  if (!entry) {
    EXPECT_FALSE(entry.error().empty());
    return;
  }
  // No entry yet: nothing to read, and deleting it counts as done.
  EXPECT_EQ(credential::read_text(*entry).value(), std::nullopt);
  EXPECT_TRUE(credential::remove(*entry).has_value());

  const auto set = credential::set_text(*entry, " k\u00e9y \u2713 ");
  ASSERT_EQ(set.has_value(), GetParam().sets);
  if (!set) {
    EXPECT_EQ(set.error(), "the keyring is locked");
    EXPECT_EQ(credential::read_text(*entry).value(), std::nullopt);
    return;
  }
  EXPECT_EQ(credential::read_text(*entry).value(), " k\u00e9y \u2713 ");
  // Setting again replaces the text; another account is another entry.
  ASSERT_TRUE(credential::set_text(*entry, "second").has_value());
  EXPECT_EQ(credential::read_text(*entry).value(), "second");
  auto other = credential::open("kel-test-service", "account-b");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(credential::read_text(*other).value(), std::nullopt);
  ASSERT_TRUE(credential::set_text(*other, "other").has_value());

  EXPECT_TRUE(credential::remove(*entry).has_value());
  EXPECT_EQ(credential::read_text(*entry).value(), std::nullopt);
  EXPECT_EQ(credential::read_text(*other).value(), "other");
}

INSTANTIATE_TEST_SUITE_P(States, CredentialStore,
                         ::testing::Values(StoreCase{SecretService::absent, false, false},
                                           StoreCase{SecretService::unlocked, true, true},
                                           StoreCase{SecretService::locked, true, false}),
                         [](const auto& info) { return std::string(test::to_string(info.param.store)); });

// A keyring locked while it holds the entry: every operation fails at once instead of asking
// for the password.
TEST(CredentialStoreLocked, EntryInLockedKeyring) {
  if (test::rerun_in_private_session(SecretService::unlocked)) return;
  auto entry = credential::open("kel-test-service", "account-a");
  ASSERT_TRUE(entry.has_value()) << entry.error();
  ASSERT_TRUE(credential::set_text(*entry, "secret").has_value());
  ASSERT_TRUE(test::lock_keyring());
  EXPECT_EQ(credential::read_text(*entry).error(), "the keyring is locked");
  EXPECT_EQ(credential::set_text(*entry, "new").error(), "the keyring is locked");
  EXPECT_EQ(credential::remove(*entry).error(), "the keyring is locked");
}

}  // namespace
}  // namespace kel
