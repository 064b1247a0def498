#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/byte_vectors.h"
#include "common/byte_words.h"

namespace vornelle {
namespace {

// Both ways of finding the first lane agree with a plain search, wherever the lanes are;
// the word way is the one little-endian machines use, the byte way the one the others use.
TEST(FirstLane, WordAndByteWaysFindTheFirstMarkedByteAnywhere) {
  for (size_t first = 0; first <= kVectorSize; ++first) {
    for (const size_t later : {first + 1, first + 7, kVectorSize - 1}) {
      std::string block(kVectorSize, 'a');
      if (first < kVectorSize) block[first] = 'x';
      if (first < kVectorSize && later < kVectorSize) block[later] = 'x';
      SCOPED_TRACE(block);
      const ByteVector lanes = load_vector(block.data()) == 'x';
      EXPECT_EQ(first_lane_by_words(lanes), first);
      EXPECT_EQ(first_lane_by_bytes(lanes), first);
      EXPECT_EQ(first_lane(lanes), first);
      EXPECT_EQ(any_lane(lanes), first < kVectorSize);
    }
  }
}

// The word tests answer whether any byte qualifies, whichever byte of the word it is.
TEST(ByteWords, TestsSeeAQualifyingByteInEveryPosition) {
  for (size_t at = 0; at < 8; ++at) {
    std::string word(8, 'a');
    word[at] = '\t';
    EXPECT_TRUE(has_byte(load_word(word.data()), '\t')) << at;
    EXPECT_TRUE(has_byte_below(load_word(word.data()), 0x20)) << at;
    EXPECT_NE(byte_mask(load_word(word.data()), '\t'), 0u) << at;
    word[at] = '\xC2';
    EXPECT_TRUE(has_high_byte(load_word(word.data()))) << at;
    EXPECT_TRUE(has_byte(load_word(word.data()), 0xC2)) << at;
  }
  const uint64_t plain = load_word("abcdefgh");
  EXPECT_FALSE(has_high_byte(plain));
  EXPECT_FALSE(has_byte_below(plain, 0x20));
  EXPECT_FALSE(has_byte(plain, '\t'));
  EXPECT_EQ(zero_byte_mask(plain), 0u);
  // Bytes just above the limit and a zero byte next to a 0x01 byte are the borrow cases.
  EXPECT_FALSE(has_byte_below(load_word("\x20\x21\x20\x7f\x20\x20\x20\x20"), 0x20));
  const char zero_then_one[8] = {'\0', '\x01', 'a', 'a', 'a', 'a', 'a', 'a'};
  EXPECT_EQ(std::popcount(zero_byte_mask(load_word(zero_then_one))), 1);
}

}  // namespace
}  // namespace vornelle
