#pragma once

#include <cstdint>

namespace vornelle {

// The unsigned big-endian number in `count` bytes (at most 8) of `bytes` from `at` on, for a
// TagLib::ByteVector or a std::string_view. Never checks the bounds: the caller has.
template <typename Bytes>
uint64_t big_endian(const Bytes& bytes, unsigned int at, unsigned int count) {
  uint64_t value = 0;
  for (unsigned int i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// The unsigned little-endian number in the four bytes of `bytes` from `at` on; never checks
// the bounds.
template <typename Bytes>
uint32_t little_endian32(const Bytes& bytes, unsigned int at) {
  uint32_t value = 0;
  for (unsigned int i = 4; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace vornelle
