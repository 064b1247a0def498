// fix_encoding on arbitrary Latin-1 texts against ICU's gb18030 converter, away from the few
// byte sequences where ICU is known to decode differently from the Encoding Standard.

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "extract/fix_encoding.h"
#include "common/utf8.h"

namespace {

std::string latin1_to_utf8(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] < 0x80) {
      out.push_back(static_cast<char>(data[i]));
    } else {
      out.push_back(static_cast<char>(0xC0 | (data[i] >> 6)));
      out.push_back(static_cast<char>(0x80 | (data[i] & 0x3F)));
    }
  }
  return out;
}

// ICU differs from the standard at 80, A3A0 and at two-byte sequences with lead A6 or FE.
bool icu_comparable(const uint8_t* data, size_t size) {
  if (size >= 2 && ((data[0] == 0xEF && data[1] == 0xBB) || data[0] == 0xFF || data[0] == 0xFE)) return false;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x80 || data[i] == 0xA3 || data[i] == 0xA6 || data[i] == 0xFE) return false;
  }
  return true;
}

std::optional<std::string> icu_decode(const uint8_t* data, size_t size) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("gb18030", &status);
  if (U_FAILURE(status)) std::abort();
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::u16string utf16(size * 2 + 2, u'\0');
  const int32_t n = ucnv_toUChars(converter, utf16.data(), static_cast<int32_t>(utf16.size()),
                                  reinterpret_cast<const char*>(data), static_cast<int32_t>(size), &status);
  ucnv_close(converter);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  int32_t length = 0;
  UErrorCode convert_status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, utf16.data(), n, &convert_status);
  out.resize(static_cast<size_t>(length));
  convert_status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, utf16.data(), n, &convert_status);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = latin1_to_utf8(data, size);
  const std::string output = vornelle::fix_encoding(input);
  if (!vornelle::is_valid_utf8(output)) std::abort();
  // Raw bytes that are not UTF-8 must come back unchanged too, whatever they hold.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  if (!vornelle::is_valid_utf8(raw) && vornelle::fix_encoding(raw) != raw) std::abort();
  if (icu_comparable(data, size)) {
    const std::optional<std::string> expected = icu_decode(data, size);
    if (output != (expected ? *expected : input)) std::abort();
  }
  return 0;
}
