// Base58 with the Bitcoin alphabet, as wallet addresses are written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kel {

// The bytes a Base58 word stands for (each leading '1' is one zero byte), or none when the word
// is empty, holds a character outside the alphabet, or stands for more than `max_bytes` bytes
// (checked as it goes, so a long word costs no more than a short one).
std::optional<std::vector<std::uint8_t>> base58_decode(std::string_view word,
                                                       std::size_t max_bytes = SIZE_MAX);

}  // namespace kel
