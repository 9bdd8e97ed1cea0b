// The desktop's credential store (the Secret Service, through libsecret): one entry named by a
// service and an account, holding a text.
//
// Nothing here ever asks the user anything: a locked keyring is not unlocked (that would open
// a password prompt, and a command waiting on it would hang), it is a failure like any other.
// Every call is synchronous and may be made from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kel::credential {

struct ServiceDeleter {
  void operator()(void* service) const;
};

// An opened entry: a connection to the store and the entry's name. Move-only.
struct Entry {
  std::unique_ptr<void, ServiceDeleter> service;  // the SecretService
  std::string service_name;
  std::string account;
};

// Connects to the store. The error is the store's description of why it is unavailable.
std::expected<Entry, std::string> open(std::string_view service, std::string_view account);

// The entry's text, none when there is no entry, or the failure (locked, not a text, ...).
std::expected<std::optional<std::string>, std::string> read_text(const Entry& entry);

// Creates the entry or replaces its text.
std::expected<void, std::string> set_text(const Entry& entry, std::string_view text);

// Removes the entry; no entry counts as done.
std::expected<void, std::string> remove(const Entry& entry);

}  // namespace kel::credential
