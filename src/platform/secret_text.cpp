/*
 * Keeps the secret in an exactly sized heap buffer; assignment and destruction go through clear(),
 * while moves hand the buffer over, so neither leaves unwiped bytes behind.
 */
#include "platform/secret_text.h"

#include <sodium.h>

#include <cstring>

namespace kel {

void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

SecretText::SecretText(std::string_view text) : size_(text.size()) {
  if (size_ == 0) return;
  data_ = std::make_unique<char[]>(size_);
  std::memcpy(data_.get(), text.data(), size_);
}

SecretText::SecretText(const SecretText& other) : SecretText(other.view()) {}

SecretText::SecretText(SecretText&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Without this, the moved-from view() would pair an empty literal with the old length.
  other.size_ = 0;
}

SecretText& SecretText::operator=(const SecretText& other) {
  if (this != &other) *this = SecretText(other.view());
  return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  if (this != &other) {
    // Assigning data_ first would free the old buffer unwiped.
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretText::~SecretText() {
  clear();
}

void SecretText::clear() noexcept {
  wipe_bytes(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace kel
