#include <cstdint>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostile_files.h"
#include "support/test_support.h"
#include "tags/tag_reader.h"
#include "tags/vorbis_comment_block.h"

// The texts of an Ogg comment header come from TagLib's field map when it kept every declared
// field, and from the raw header otherwise; either way they must be what the raw header says.

namespace vornelle {
namespace {

namespace fs = std::filesystem;

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string comment_block(const std::string& vendor, const std::vector<std::string>& fields) {
  std::string out;
  put_le32(out, static_cast<uint32_t>(vendor.size()));
  out += vendor;
  put_le32(out, static_cast<uint32_t>(fields.size()));
  for (const std::string& field : fields) {
    put_le32(out, static_cast<uint32_t>(field.size()));
    out += field;
  }
  return out;
}

struct Stream {
  const char* base;  // the fixture whose pages are reused
  const char* extension;
  std::string prefix;
};

const std::vector<Stream>& streams() {
  static const std::vector<Stream> all{{"guard_base.opus", "opus", "OpusTags"},
                                       {"guard_base.ogg", "ogg", "\x03vorbis"},
                                       {"guard_base.spx", "spx", ""}};
  return all;
}

struct OggCommentCase {
  const char* name;
  std::string vendor;
  std::vector<std::string> fields;
};

void PrintTo(const OggCommentCase& c, std::ostream* os) { *os << c.name; }

std::string packet_for(const Stream& stream, const OggCommentCase& c) {
  // Vorbis ends its comment header with a framing bit.
  return stream.prefix + comment_block(c.vendor, c.fields) + (stream.extension == std::string("ogg") ? "\x01" : "");
}

class OggComments : public testing::TestWithParam<OggCommentCase> {};

TEST_P(OggComments, TextsAreThoseOfTheRawHeader) {
  const OggCommentCase& c = GetParam();
  test::TempDir dir;
  for (const Stream& stream : streams()) {
    SCOPED_TRACE(stream.extension);
    const std::string packet = packet_for(stream, c);
    const fs::path path = dir.path() / (std::string("a.") + stream.extension);
    test::write_file(path, test::ogg_with_comment(stream.base, packet));
    const std::string block = packet.substr(stream.prefix.size());
    const std::optional<TagTexts> expected =
        parse_vorbis_comment_texts(TagLib::ByteVector(block.data(), static_cast<unsigned int>(block.size())));
    ASSERT_TRUE(expected.has_value());
    const std::optional<TagReadResult> read = read_tags(path.string(), true);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->texts.title, expected->title);
    EXPECT_EQ(read->texts.artist, expected->artist);
    EXPECT_EQ(read->texts.album, expected->album);
    EXPECT_EQ(read->texts.genre, expected->genre);
    EXPECT_EQ(read->texts.comment, expected->comment);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TagReader, OggComments,
    testing::Values(
        OggCommentCase{"every_field_kept", "enc", {"TITLE=Title", "ARTIST=Artist", "title=Second", "Album=Alb"}},
        OggCommentCase{"empty_value_first", "enc", {"TITLE=", "TITLE=Second", "GENRE=g"}},
        OggCommentCase{"only_empty_values", "enc", {"ARTIST=", "COMMENT="}},
        OggCommentCase{"ill_formed_utf8", "enc", {"TITLE=\xC4\xE3\xBA\xC3", "ARTIST=a", "TITLE=later"}},
        OggCommentCase{"field_without_name", "enc", {"no equals sign", "=nameless", "TITLE=t"}},
        OggCommentCase{"undecodable_picture", "enc", {"METADATA_BLOCK_PICTURE=!!!!", "TITLE=t"}},
        OggCommentCase{"vendor_over_segments", std::string(1000, 'v'), {"TITLE=t", "ARTIST=a"}},
        // The count straddles the end of the first comment page (255 segments of 255 bytes).
        OggCommentCase{"count_straddles_pages", std::string(65011, 'v'), {"ALBUM=a", "GENRE=g"}},
        OggCommentCase{"vendor_too_long_to_count", std::string(70000, 'v'), {"TITLE=", "TITLE=x"}}),
    [](const testing::TestParamInfo<OggCommentCase>& info) { return std::string(info.param.name); });

uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// A big header (a picture) is parsed once more when TagLib dropped a field, but its bytes come
// from the file once either way: the second pass is served by the stream's cache.
TEST(OggComments, BigHeaderIsFetchedOnceEvenWhenAFieldWasDropped) {
  test::TempDir dir;
  const std::string big(300 * 1024, 'c');
  auto bytes_for = [&](const std::vector<std::string>& fields) {
    const fs::path path = dir.path() / "a.opus";
    test::write_file(path, test::ogg_with_comment("guard_base.opus", "OpusTags" + comment_block("enc", fields)));
    const uint64_t before = bytes_read_so_far();
    EXPECT_TRUE(read_tags(path.string(), false).has_value());
    return bytes_read_so_far() - before;
  };
  const uint64_t kept = bytes_for({"TITLE=t", "COMMENT=" + big});
  const uint64_t dropped = bytes_for({"TITLE=t", "COMMENT=" + big, "ARTIST="});
  EXPECT_GT(kept, big.size());
  EXPECT_LT(dropped, kept + big.size() / 10);
}

}  // namespace
}  // namespace vornelle
