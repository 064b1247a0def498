#pragma once

#include <cstdint>
#include <cstring>

namespace vornelle {

// Eight bytes examined at once, for scans that skip long runs of bytes that need nothing.
// Each test answers exactly whether any of the eight bytes qualifies (it cannot tell which).

constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load_word(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// True when a byte is 0x80 or above.
constexpr bool has_high_byte(uint64_t word) { return (word & kHighBits) != 0; }

// True when a byte is below `limit` (at most 0x80).
constexpr bool has_byte_below(uint64_t word, uint8_t limit) {
  return ((word - kEveryByte * limit) & ~word & kHighBits) != 0;
}

// 0x80 in every byte that is zero and nothing elsewhere.
constexpr uint64_t zero_byte_mask(uint64_t word) {
  constexpr uint64_t kLowBits = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

// 0x80 in every byte that equals `value` and nothing elsewhere.
constexpr uint64_t byte_mask(uint64_t word, uint8_t value) { return zero_byte_mask(word ^ (kEveryByte * value)); }

// True when a byte equals `value`.
constexpr bool has_byte(uint64_t word, uint8_t value) { return has_byte_below(word ^ (kEveryByte * value), 1); }

}  // namespace vornelle
