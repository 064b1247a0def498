#include "common/utf8.h"

#include <unicode/utf8.h>

#include <gtest/gtest.h>

namespace vornelle {
namespace {

// ICU's strict decoder is the independent judge: it rejects overlong forms, surrogates and
// code points beyond U+10FFFF, exactly what the validator must reject.
bool icu_accepts(const uint8_t* s, int32_t length) {
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(IsValidUtf8, AgreesWithIcuOnEveryOneTwoAndThreeByteText) {
  uint8_t s[3];
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    s[0] = static_cast<uint8_t>(v >> 16);
    s[1] = static_cast<uint8_t>(v >> 8);
    s[2] = static_cast<uint8_t>(v);
    const std::string_view text(reinterpret_cast<const char*>(s), 3);
    ASSERT_EQ(is_valid_utf8(text), icu_accepts(s, 3)) << std::hex << v;
    if ((v & 0xFFFF) == 0) {
      ASSERT_EQ(is_valid_utf8(text.substr(0, 1)), icu_accepts(s, 1)) << std::hex << v;
    }
    if ((v & 0xFF) == 0) {
      ASSERT_EQ(is_valid_utf8(text.substr(0, 2)), icu_accepts(s, 2)) << std::hex << v;
    }
  }
}

TEST(IsValidUtf8, AgreesWithIcuOnFourByteLeads) {
  // Every lead byte from F0 with every second byte, and continuation bytes at both ends of
  // their range, covers the limits at U+10000 and U+10FFFF.
  for (int lead = 0xF0; lead <= 0xFF; ++lead) {
    for (int second = 0; second <= 0xFF; ++second) {
      for (const int tail : {0x7F, 0x80, 0xBF, 0xC0}) {
        const uint8_t s[4] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(second), static_cast<uint8_t>(tail),
                              0x80};
        ASSERT_EQ(is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s), 4)), icu_accepts(s, 4))
            << lead << " " << second << " " << tail;
      }
    }
  }
}

TEST(ToValidUtf8, ReplacesEachMaximalSubpart) {
  EXPECT_EQ(to_valid_utf8("abc"), "abc");
  EXPECT_EQ(to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_valid_utf8("\xE4\xB8"), "\xEF\xBF\xBD");             // cut-off sequence: one U+FFFD
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(to_valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD"); // overlong
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98" "x"), "\xEF\xBF\xBD" "x");
}

}  // namespace
}  // namespace vornelle
