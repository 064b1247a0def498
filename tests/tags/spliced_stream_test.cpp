/*
 * Checks a read-only view that shows another stream with some byte ranges replaced, while the
 * stream beneath stays as it is. Lengths, seeks and reads on the view count in positions of the
 * spliced result, so the tests compare them with the expected text as a whole.
 */
#include "tags/spliced_stream.h"

#include <gtest/gtest.h>
#include <taglib/tbytevectorstream.h>

namespace vornelle {
namespace {

using TagLib::ByteVector;

std::string text(const ByteVector& v) { return std::string(v.data(), v.size()); }

// "0123456789abcdef" with "23" replaced by "XYZ", "6789" removed and "f" replaced by "!".
class SplicedStreamTest : public testing::Test {
 protected:
  TagLib::ByteVectorStream inner{ByteVector("0123456789abcdef")};
  // A splice is an offset, a length to drop and the new bytes. Offsets count in the inner stream:
  // "6" is at 6 there although the first splice has moved its place in the view to 7. The result
  // has 16 + 1 - 4 + 0 = 13 bytes.
  SplicedStream view{inner, {{2, 2, ByteVector("XYZ")}, {6, 4, {}}, {15, 1, ByteVector("!")}}};
  const std::string expected = "01XYZ45abcde!";
};

TEST_F(SplicedStreamTest, ShowsTheReplacedBytesAndShiftsTheRest) {
  EXPECT_EQ(view.length(), static_cast<long>(expected.size()));
  EXPECT_EQ(text(view.readBlock(100)), expected);
  EXPECT_EQ(view.tell(), static_cast<long>(expected.size()));
  EXPECT_TRUE(view.readBlock(10).isEmpty());
}

TEST_F(SplicedStreamTest, ReadsEveryRangeAsTheWholeShowsIt) {
  // Starts and lengths run up to and past the end, where substr cuts short just as readBlock must.
  for (size_t start = 0; start <= expected.size(); ++start) {
    for (size_t length = 0; length <= expected.size() + 2; ++length) {
      view.seek(static_cast<long>(start));
      EXPECT_EQ(text(view.readBlock(length)), expected.substr(start, length)) << start << "+" << length;
    }
  }
  // Three from the end is position 10; reading "de" leaves 12, and one back is 11.
  view.seek(-3, TagLib::IOStream::End);
  EXPECT_EQ(text(view.readBlock(2)), "de");
  view.seek(-1, TagLib::IOStream::Current);
  EXPECT_EQ(text(view.readBlock(2)), "e!");
}

TEST_F(SplicedStreamTest, RefusesEveryWrite) {
  EXPECT_TRUE(view.readOnly());
  view.seek(0);
  view.writeBlock(ByteVector("zz"));
  view.insert(ByteVector("zz"), 1, 0);
  view.removeBlock(0, 4);
  view.truncate(1);
  EXPECT_EQ(text(*inner.data()), "0123456789abcdef");
  view.seek(0);
  EXPECT_EQ(text(view.readBlock(100)), expected);
}

TEST(SplicedStream, WithoutSplicesShowsTheStreamAsItIs) {
  TagLib::ByteVectorStream inner(ByteVector("abc"));
  SplicedStream view(inner, {});
  EXPECT_EQ(text(view.readBlock(10)), "abc");
  TagLib::ByteVectorStream empty(ByteVector(""));
  SplicedStream empty_view(empty, {});
  EXPECT_EQ(empty_view.length(), 0);
  EXPECT_TRUE(empty_view.readBlock(1).isEmpty());
}

}  // namespace
}  // namespace vornelle
