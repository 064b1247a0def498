#pragma once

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

}  // namespace vornelle
