#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vornelle {

// Sixteen bytes examined at once, in the compiler's generic vector type (SSE2 on x86-64,
// what the target offers elsewhere, plain words at worst), for scans over long runs of bytes
// that need nothing. Comparing a ByteVector with a byte gives all ones in every lane that
// qualifies.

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

// The index of the first set lane, found lane by lane: right on every byte order.
template <typename Lanes>
size_t first_lane_by_bytes(Lanes lanes) {
  uint8_t bytes[sizeof lanes];
  std::memcpy(bytes, &lanes, sizeof bytes);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (bytes[i] != 0) return i;
  }
  return kVectorSize;
}

// The index of the first set lane, found from two 64-bit halves. The lanes sit in memory
// order, so the first is the lowest byte of a half on a little-endian machine and the
// highest on a big-endian one.
template <typename Lanes>
size_t first_lane_by_words(Lanes lanes) {
  static_assert(sizeof lanes == 2 * sizeof(uint64_t));
  uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  const auto first_in = [](uint64_t half) {
    if constexpr (std::endian::native == std::endian::big) {
      return static_cast<size_t>(std::countl_zero(half)) / 8;
    } else {
      return static_cast<size_t>(std::countr_zero(half)) / 8;
    }
  };
  if (halves[0] != 0) return first_in(halves[0]);
  if (halves[1] != 0) return 8 + first_in(halves[1]);
  return kVectorSize;
}

// The index of the first lane of a comparison's result that is set, or kVectorSize.
// VORNELLE_PORTABLE_BYTE_SCANS forces the lane-by-lane loop that machines of a byte order
// other than little-endian use, so that it can be tested on any machine.
template <typename Lanes>
size_t first_lane(Lanes lanes) {
#if defined(VORNELLE_PORTABLE_BYTE_SCANS)
  return first_lane_by_bytes(lanes);
#else
  if constexpr (std::endian::native == std::endian::little) {
    return first_lane_by_words(lanes);
  } else {
    return first_lane_by_bytes(lanes);
  }
#endif
}

}  // namespace vornelle
