#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornelle {

// Sixteen bytes examined at once, in the compiler's generic vector type (SSE2 on x86-64,
// plain words elsewhere), for scans over long runs of bytes that need nothing. Comparing a
// ByteVector with a byte gives all ones in every lane that qualifies.

using ByteVector = uint8_t __attribute__((vector_size(16)));
constexpr size_t kVectorSize = sizeof(ByteVector);

inline ByteVector load_vector(const char* at) {
  ByteVector vector;
  std::memcpy(&vector, at, sizeof vector);
  return vector;
}

// True when any lane of a comparison's result is set.
template <typename Lanes>
bool any_lane(Lanes lanes) {
  static_assert(sizeof lanes == 2 * sizeof(uint64_t));
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The index of the first lane of a comparison's result that is set, or kVectorSize.
template <typename Lanes>
size_t first_lane(Lanes lanes) {
  static_assert(sizeof lanes == 2 * sizeof(uint64_t));
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  // The lanes sit in memory order, so on a little-endian machine the first is the lowest byte.
  static_assert(std::endian::native == std::endian::little);
  if (halves[0] != 0) return static_cast<size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<size_t>(std::countr_zero(halves[1])) / 8;
  return kVectorSize;
}

}  // namespace vornelle
