#include "tags/taglib_utf8.h"

#include <cstdint>

namespace vornelle {

// TagLib's own conversion zero-fills four bytes per unit, encodes into them and copies the
// result twice (into a ByteVector, then a std::string): for a long description that was a
// fifth of an MP4 read.
std::string taglib_utf8(const TagLib::String& text) {
  std::string out;
  out.reserve(text.size());
  const auto end = text.end();
  for (auto it = text.begin(); it != end;) {
    uint32_t code_point = static_cast<uint32_t>(*it++) & 0xFFFF;
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      // A trailing surrogate first, or a leading one not followed by a trailing one.
      if (code_point >= 0xDC00 || it == end) return {};
      const uint32_t trail = static_cast<uint32_t>(*it++) & 0xFFFF;
      if (trail < 0xDC00 || trail > 0xDFFF) return {};
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (trail - 0xDC00);
    }
    if (code_point < 0x80) {
      out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
  }
  return out;
}

}  // namespace vornelle
