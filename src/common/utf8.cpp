/*
 * Checks and repairs UTF-8 with one decoder step, utf8_sequence_length, that accepts a whole
 * well-formed sequence or reports 0. Validation stops at the first 0, while repair writes U+FFFD
 * there and lets maximal_subpart decide how many bytes to skip.
 */
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace vornelle {
namespace {

}  // namespace

// Follows the table of well-formed byte sequences in Unicode chapter 3.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte's range depends on the lead byte: lower values after E0 or F0 would be
  // overlong forms, higher ones after ED would be surrogates, and higher ones after F4 would pass
  // U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + 1 >= s.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < need; ++k) {
    if (i + k >= s.size() || (byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return need;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence at `i` (at least 1 byte).
size_t maximal_subpart(std::string_view s, size_t i) {
  const uint8_t b0 = static_cast<uint8_t>(s[i]);
  size_t need = b0 >= 0xC2 && b0 <= 0xDF ? 2 : b0 >= 0xE0 && b0 <= 0xEF ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 1;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  size_t k = 1;
  // E2 82 41 gives 2, so one replacement covers E2 82 and the 41 survives. ED A0 80 gives 1,
  // because A0 is above 9F, and ends up as three replacements.
  while (k < need && i + k < s.size()) {
    const uint8_t b = static_cast<uint8_t>(s[i + k]);
    if (b < lo || b > hi) break;
    // The narrowed range applies to the second byte alone; later ones may be any continuation
    // byte.
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // ASCII runs, the usual case, are checked eight bytes at a time.
    for (uint64_t word; i + 8 <= bytes.size(); i += 8) {
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    // The word loop may have consumed everything, and utf8_sequence_length needs an index inside
    // the bytes.
    if (i == bytes.size()) break;
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD, so the string may
  // still reallocate.
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

}  // namespace vornelle
