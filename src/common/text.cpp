/*
 * Lower-cases and trims UTF-8 text, with ICU decoding code points and mapping the case of
 * non-ASCII text. Trimming works inwards from both ends and returns a view into its argument, so
 * that text must outlive the result.
 */
#include "common/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/utf8.h>

#include "common/utf8.h"

namespace vornelle {
namespace {

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Decodes the code point that ends at `end` (exclusive) in well-formed UTF-8; sets `begin`.
char32_t code_point_before(std::string_view s, size_t end, size_t& begin) {
  // Needs end > 0. Steps back over continuation bytes to the lead byte: in 61 E3 80 80 with end 4,
  // i goes from 3 to 1 and U+3000 is decoded.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  begin = i;
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(end), c);
  // U8_NEXT reports ill-formed bytes as a negative value; U+FFFD is not white space, so trimming
  // stops there.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

}  // namespace

std::string to_lower(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // ICU would put U+FFFD in place of ill-formed bytes, so such text has to be turned away before
  // the call to come back unchanged.
  if (!is_valid_utf8(utf8)) return std::string(utf8);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(utf8);
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    int32_t pos = static_cast<int32_t>(begin);
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = static_cast<size_t>(pos);
  }
  size_t end = s.size();
  // Text that is all white space has begin at its end already, so this loop is skipped and the
  // result is empty.
  while (end > begin) {
    size_t start;
    const char32_t c = code_point_before(s, end, start);
    if (!is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vornelle
