/*
 * Builds Vorbis comment blocks byte by byte and checks which tag texts the parser takes from them.
 * A block is a vendor string, a field count and the fields, with lengths in little-endian 32 bits,
 * so a test can bend one number and expect the whole block to be refused.
 */
#include "tags/vorbis_comment_block.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornelle {
namespace {

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A count_bias of 1 makes the count claim one field more than follows.
std::string block(const std::vector<std::string>& fields, uint32_t count_bias = 0) {
  std::string out;
  put_le32(out, 3);
  out += "ven";
  put_le32(out, static_cast<uint32_t>(fields.size()) + count_bias);
  for (const std::string& field : fields) {
    put_le32(out, static_cast<uint32_t>(field.size()));
    out += field;
  }
  return out;
}

std::optional<TagTexts> parse(const std::string& bytes) {
  return parse_vorbis_comment_texts(TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
}

TEST(VorbisCommentBlock, KeepsEmptyValuesAndTakesTheFirst) {
  // The empty first TITLE wins over the later one, ALBUM is split at its first equals sign only,
  // and COMMENT without one gives no text.
  const std::optional<TagTexts> texts =
      parse(block({"TITLE=", "title=Second", "gEnRe=Mixed case", "DESCRIPTION=not the comment", "ALBUM=a=b", "COMMENT"}));
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->title, "");
  EXPECT_EQ(texts->genre, "Mixed case");
  EXPECT_EQ(texts->album, "a=b");
  EXPECT_EQ(texts->artist, std::nullopt);
  EXPECT_EQ(texts->comment, std::nullopt);
}

TEST(VorbisCommentBlock, RefusesLengthsPastTheEnd) {
  EXPECT_FALSE(parse("").has_value());
  EXPECT_FALSE(parse(block({"TITLE=x"}, 1)).has_value()) << "a count larger than the fields";
  std::string wrapped = block({});
  // Drops the count of 0 and leaves the 7 vendor bytes. Position 15 plus 0xFFFFFFFC is 11 in 32
  // bits, which lies inside the 22-byte block.
  wrapped.resize(wrapped.size() - 4);
  put_le32(wrapped, 1);
  put_le32(wrapped, 0xFFFFFFFC);  // would wrap a 32-bit position back into range
  wrapped += "TITLE=x";
  EXPECT_FALSE(parse(wrapped).has_value());
  std::string vendor;
  put_le32(vendor, 0xFFFFFFFF);
  EXPECT_FALSE(parse(vendor + "ven").has_value());
}

}  // namespace
}  // namespace vornelle
