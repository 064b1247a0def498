/*
 * Checks white-space handling and lower-casing of UTF-8 text, with ICU as the judge of the
 * white-space property.
 */
#include "common/text.h"

#include <unicode/uchar.h>

#include <gtest/gtest.h>

namespace vornelle {
namespace {

// Runs over all 0x110000 code points, surrogates included; ASSERT stops at the first mismatch,
// which is printed in hex.
TEST(IsWhiteSpace, MatchesIcuWhiteSpaceProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_white_space(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c)))) << std::hex
                                                                                               << static_cast<uint32_t>(c);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \t\r\n"), "");
  EXPECT_EQ(trim_white_space("\u3000王五\u00A0"), "王五");
  EXPECT_EQ(trim_white_space("\u2028a b\u205F\u0085"), "a b");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space("x"), "x");
}

// One letter may become two code points, and the result can depend on position: a capital sigma
// ending a word becomes U+03C2.
TEST(ToLower, UsesTheFullMapping) {
  EXPECT_EQ(to_lower("MP3"), "mp3");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "\u03BF\u03B4\u03BF\u03C2");  // final sigma
  EXPECT_EQ(to_lower("ẞ"), "ß");
  EXPECT_EQ(to_lower("TITLE"), "title");
  EXPECT_EQ(to_lower("a\xFF"), "a\xFF");  // ill-formed input is left alone
}

}  // namespace
}  // namespace vornelle
