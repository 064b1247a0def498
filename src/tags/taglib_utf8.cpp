#include "tags/taglib_utf8.h"

#include <cstdint>
#include <cstring>

namespace vornelle {
namespace {

bool is_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool is_leading_surrogate(uint32_t unit) { return unit <= 0xDBFF; }  // of a surrogate
bool is_trailing_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Three bytes per unit hold any text: a unit below U+10000 takes at most three, a surrogate
// pair (two units) four.
constexpr size_t kMostBytesPerUnit = 3;

constexpr size_t kRun = 8;
using UnitVector = uint32_t __attribute__((vector_size(kRun * sizeof(uint32_t))));
using ByteRun = uint8_t __attribute__((vector_size(kRun)));
static_assert(sizeof(wchar_t) == sizeof(uint32_t));

// Copies the kRun units from `units` to `out` as bytes when all are ASCII (compared whole: a
// unit above 16 bits takes the slower path, which reads its low half as TagLib does).
bool copy_ascii_run(const wchar_t* units, char* out) {
  UnitVector run;
  std::memcpy(&run, units, sizeof run);
  const UnitVector high = run & ~0x7Fu;
  uint32_t any_high = 0;
  for (size_t k = 0; k < kRun; ++k) any_high |= high[k];
  if (any_high != 0) return false;
  const ByteRun bytes = __builtin_convertvector(run, ByteRun);
  std::memcpy(out, &bytes, sizeof bytes);
  return true;
}

}  // namespace

// TagLib's own conversion zero-fills four bytes per unit, encodes into them and copies the
// result twice (into a ByteVector, then a std::string). Here the bytes are written once, into
// a string whose room is not filled first.
std::string taglib_utf8(const TagLib::String& text) {
  const wchar_t* units = text.toCWString();
  const size_t count = text.size();
  bool unpaired = false;
  std::string out;
  out.resize_and_overwrite(count * kMostBytesPerUnit, [&](char* bytes, size_t) {
    char* at = bytes;
    for (size_t i = 0; i < count; ++i) {
      // Descriptions run to megabytes, mostly ASCII: eight such units are copied at a time.
      while (i + kRun <= count && copy_ascii_run(units + i, at)) {
        at += kRun;
        i += kRun;
      }
      if (i == count) break;
      uint32_t code_point = static_cast<uint32_t>(units[i]) & 0xFFFF;
      if (code_point < 0x80) {
        *at++ = static_cast<char>(code_point);
        continue;
      }
      if (is_surrogate(code_point)) {
        const uint32_t trail = i + 1 < count ? static_cast<uint32_t>(units[i + 1]) & 0xFFFF : 0;
        if (!is_leading_surrogate(code_point) || !is_trailing_surrogate(trail)) {
          unpaired = true;
          return size_t{0};
        }
        ++i;
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trail - 0xDC00);
      }
      if (code_point < 0x800) {
        *at++ = static_cast<char>(0xC0 | (code_point >> 6));
      } else if (code_point < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (code_point >> 12));
        *at++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      } else {
        *at++ = static_cast<char>(0xF0 | (code_point >> 18));
        *at++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      }
      *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return static_cast<size_t>(at - bytes);
  });
  if (unpaired) return {};
  return out;
}

}  // namespace vornelle
