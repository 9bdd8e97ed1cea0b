// Text that holds a secret (a pass phrase): its bytes are overwritten when it is replaced,
// cleared or destroyed, and never left behind by a copy or a move.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace kel {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text);
  SecretText(const SecretText& other);
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  std::string_view view() const { return {data_.get() ? data_.get() : "", size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Overwrites the bytes and frees them; the text is empty afterwards.
  void clear() noexcept;

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

// Overwrites `size` bytes at `data` in a way the compiler cannot drop.
void wipe_bytes(void* data, std::size_t size) noexcept;

}  // namespace kel
