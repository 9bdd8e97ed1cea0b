/*
 * Finds, reads, replaces and deletes a desktop credential through libsecret's blocking calls. An
 * Entry from open() carries the service connection and the two names that the other functions turn
 * into a lookup table. read_text() and remove() go through find_items(), which returns locked
 * items too, so both can tell a locked keyring from a missing entry; set_text() instead checks the
 * lock of the default collection before it writes. Objects sit in unique_ptrs with matching
 * deleters and errors in an ErrorSlot, so early returns release them.
 */
#include "platform/credential_store.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace kel::credential {

namespace {

// Entries are matched on these two attributes only.
const SecretSchema schema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct ObjectDeleter {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListDeleter {
  // The list holds a reference to each item, so freeing the nodes alone would leak the items.
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueDeleter {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

using ItemList = std::unique_ptr<GList, ItemListDeleter>;

// Takes ownership of a GError filled in by a call.
class ErrorSlot {
 public:
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  // Copies the message, so the result outlives the slot; the fallback covers a call that failed
  // without describing why.
  std::string text(std::string_view fallback) const {
    return error_ != nullptr && error_->message != nullptr ? std::string(error_->message)
                                                           : std::string(fallback);
  }

 private:
  GError* error_ = nullptr;
};

SecretService* service_of(const Entry& entry) {
  return static_cast<SecretService*>(entry.service.get());
}

// Made without destroy functions, so dropping the table frees neither keys nor values.
std::unique_ptr<GHashTable, TableDeleter> attributes_of(const Entry& entry) {
  // The table borrows the texts of `entry`, which outlives every call that uses it.
  std::unique_ptr<GHashTable, TableDeleter> table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(entry.service_name.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  return table;
}

// Every item of the entry, locked ones included; never unlocks anything.
std::expected<ItemList, std::string> find_items(const Entry& entry, bool load_secrets) {
  ErrorSlot error;
  // Without SECRET_SEARCH_ALL the search would stop at the first match, and remove() would leave
  // duplicates behind.
  const auto flags =
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  // The temporary attribute table lives until the end of this full expression, thus until the
  // blocking call has returned.
  GList* items = secret_service_search_sync(service_of(entry), &schema, attributes_of(entry).get(), flags,
                                            nullptr, error.out());
  // A search without matches also yields a null list; only the error tells a failure from an empty
  // result.
  if (items == nullptr && *error.out() != nullptr) return std::unexpected(error.text("search failed"));
  return ItemList(items);
}

}  // namespace

void ServiceDeleter::operator()(void* service) const {
  g_object_unref(service);
}

std::expected<Entry, std::string> open(std::string_view service, std::string_view account) {
  ErrorSlot error;
  // The session is what secrets are transferred over, so it is opened together with the
  // connection.
  SecretService* connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  if (connection == nullptr) return std::unexpected(error.text("the credential store is not available"));
  return Entry{std::unique_ptr<void, ServiceDeleter>(connection), std::string(service), std::string(account)};
}

std::expected<std::optional<std::string>, std::string> read_text(const Entry& entry) {
  auto items = find_items(entry, true);
  if (!items) return std::unexpected(std::move(items.error()));
  if (!*items) return std::optional<std::string>();
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    // A locked item is passed over, so the first unlocked one decides the result, even when that
    // result is an error.
    if (secret_item_get_locked(item)) continue;
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
    if (!value) return std::unexpected(std::string("the credential could not be loaded"));
    // The text belongs to `value` and is copied before that is released. It is null when the
    // secret's content type is not plain text, hence the type given in set_text().
    const gchar* text = secret_value_get_text(value.get());
    if (text == nullptr) return std::unexpected(std::string("the credential is not a text"));
    return std::optional<std::string>(std::string(text));
  }
  // Reached only when items were found and all of them were locked.
  return std::unexpected(std::string("the keyring is locked"));
}

std::expected<void, std::string> set_text(const Entry& entry, std::string_view text) {
  ErrorSlot error;
  std::unique_ptr<SecretCollection, ObjectDeleter> collection(secret_collection_for_alias_sync(
      service_of(entry), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (!collection) return std::unexpected(error.text("the keyring has no default collection"));
  // Writing to a locked collection would ask for its password.
  if (secret_collection_get_locked(collection.get()))
    return std::unexpected(std::string("the keyring is locked"));
  // The length is passed along because a string_view need not end in a NUL.
  std::unique_ptr<SecretValue, ValueDeleter> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
  const std::string label = fmt::format("{} {}", entry.service_name, entry.account);
  ErrorSlot create_error;
  // REPLACE updates an item with the same attributes instead of adding a second one beside it.
  std::unique_ptr<SecretItem, ObjectDeleter> item(
      secret_item_create_sync(collection.get(), &schema, attributes_of(entry).get(), label.c_str(),
                              value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, create_error.out()));
  if (!item) return std::unexpected(create_error.text("the credential could not be stored"));
  return {};
}

std::expected<void, std::string> remove(const Entry& entry) {
  auto items = find_items(entry, false);
  if (!items) return std::unexpected(std::move(items.error()));
  // All locks are checked before the first deletion, so one locked item leaves the whole entry in
  // place. With an empty list both loops are skipped and the call succeeds.
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    // Deleting a locked item would ask for the keyring's password.
    if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
      return std::unexpected(std::string("the keyring is locked"));
    }
  }
  for (GList* node = items->get(); node != nullptr; node = node->next) {
    ErrorSlot error;
    if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), nullptr, error.out())) {
      return std::unexpected(error.text("the credential could not be deleted"));
    }
  }
  return {};
}

}  // namespace kel::credential
