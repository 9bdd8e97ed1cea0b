/*
 * Decodes Base58 by long multiplication: leading '1's are counted apart as zero bytes, then each
 * further digit, looked up in a table built at compile time, is folded into a growing base-256
 * number.
 */
#include "platform/base58.h"

#include <array>
#include <string_view>

namespace kel {

namespace {

constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<int, 256> digit_table() {
  std::array<int, 256> table{};
  for (auto& value : table) value = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  return table;
}

constexpr std::array<int, 256> digits = digit_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view word, std::size_t max_bytes) {
  if (word.empty()) return std::nullopt;
  std::size_t zeros = 0;
  while (zeros < word.size() && word[zeros] == '1') ++zeros;
  if (zeros > max_bytes) return std::nullopt;
  // The number, big-endian, base 256; grows as digits are folded in.
  std::vector<std::uint8_t> number;
  for (std::size_t i = zeros; i < word.size(); ++i) {
    const int digit = digits[static_cast<unsigned char>(word[i])];
    if (digit < 0) return std::nullopt;
    unsigned carry = static_cast<unsigned>(digit);
    // Multiplies the number by 58 and adds the digit, lowest byte first. For "21", '2' is digit 1
    // and gives {1}; '1' is digit 0, and 58 * 1 + 0 gives {58}.
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xFF));
      carry >>= 8;
    }
    // The subtraction cannot wrap, because zeros was checked against max_bytes above.
    if (number.size() > max_bytes - zeros) return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(zeros, 0);
  bytes.insert(bytes.end(), number.begin(), number.end());
  return bytes;
}

}  // namespace kel
