/*
 * Checks how room is added near the front of MP4, FLAC and MPEG audio content, and how much
 * stacked tag room counts as dropped. Small builders assemble atoms, metadata blocks and ID3v2
 * tags in memory, so the expected bytes can be spelled out exactly. `grow` hands that content to
 * `grow_front_padding` through a reader callback, and `applied` plays the returned edits back for
 * a byte-for-byte comparison. Layouts where no edit is acceptable go through a parameterized suite
 * that expects an empty result instead.
 */
#include "tags/front_padding.h"

#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace vornelle {
namespace {

// Big-endian, as MP4 stores its integers. The braces build a string of exactly four chars, so zero
// bytes are kept.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The size field counts its own 8-byte header: a 16-byte body gives a size of 24.
std::string atom(const std::string& type, const std::string& body) { return be32(uint32_t(8 + body.size())) + type + body; }

// `count` is passed apart from `offsets` so that a case can claim more entries than the table
// holds. Entries take 8 bytes in co64 and 4 in any other type; the zero word in front is the
// version and flags.
std::string chunk_offsets(const std::string& type, const std::vector<uint64_t>& offsets, uint32_t count) {
  std::string body = be32(0) + be32(count);
  for (const uint64_t offset : offsets) body += type == "co64" ? be32(uint32_t(offset >> 32)) + be32(uint32_t(offset)) : be32(uint32_t(offset));
  return atom(type, body);
}

// Wraps the table in the moov/trak/mdia/minf/stbl nesting that has to be walked to reach the chunk
// offsets.
std::string movie(const std::string& sample_table) {
  return atom("moov", atom("mvhd", std::string(100, '\0')) +
                          atom("trak", atom("mdia", atom("minf", atom("stbl", sample_table)))));
}

// Applies `edits` as the staged stream does.
std::string applied(std::string content, const std::vector<StagedEdit>& edits) {
  // Edits run in list order, so an offset counts in the content as the earlier edits left it, not
  // in the original.
  for (const StagedEdit& edit : edits) content.replace(size_t(edit.offset), size_t(edit.removed), edit.bytes);
  return content;
}

// The reader returns fewer bytes at the end of the content and none past it; without the check,
// `substr` would throw for an offset beyond the end.
std::optional<std::vector<StagedEdit>> grow(FrontPadding kind, const std::string& content, long extra) {
  const StagedReader read = [&content](long offset, long length) {
    return offset >= long(content.size()) ? std::string() : content.substr(size_t(offset), size_t(length));
  };
  return grow_front_padding(kind, read, long(content.size()), extra);
}

TEST(FrontPadding, Mp4GetsAFreeAtomAfterMoovAndItsChunkOffsetsMove) {
  const std::string ftyp = atom("ftyp", "M4B \0\0\0\0");
  // Offsets of the audio behind the movie, stco in one track and co64 in another.
  const long audio = long(ftyp.size() + movie(chunk_offsets("stco", {0, 0}, 2) + chunk_offsets("co64", {0}, 1)).size()) + 8;
  // Offsets have a fixed width, so a movie measured with zeros is as long as this one. The extra 8
  // in `audio` steps over the mdat header to its first body byte.
  const std::string moov = movie(chunk_offsets("stco", {uint64_t(audio), uint64_t(audio) + 10}, 2) +
                                 chunk_offsets("co64", {uint64_t(audio) + 20}, 1));
  const std::string mdat = atom("mdat", std::string(40, 'a'));
  const auto edits = grow(FrontPadding::Mp4, ftyp + moov + mdat, 24);
  ASSERT_TRUE(edits);
  // The 24 bytes asked for are the whole free atom: an 8-byte header and 16 zeros. Each offset
  // rises by 24, so `audio` + 10 becomes `audio` + 34.
  const std::string expected = ftyp +
                               movie(chunk_offsets("stco", {uint64_t(audio) + 24, uint64_t(audio) + 34}, 2) +
                                     chunk_offsets("co64", {uint64_t(audio) + 44}, 1)) +
                               atom("free", std::string(16, '\0')) + mdat;
  EXPECT_EQ(applied(ftyp + moov + mdat, *edits), expected);
}

TEST(FrontPadding, Mp4GrowsTheFreeAtomAlreadyAfterMoov) {
  const std::string ftyp = atom("ftyp", "M4B \0\0\0\0");
  const std::string moov = movie(chunk_offsets("stco", {1000}, 1));
  const std::string content = ftyp + moov + atom("free", "\1\1\1\1") + atom("mdat", "abc");
  const auto edits = grow(FrontPadding::Mp4, content, 8);
  ASSERT_TRUE(edits);
  // No second header is needed, so all 8 bytes become body, placed ahead of the old contents, and
  // the atom grows from 12 to 20 bytes.
  EXPECT_EQ(applied(content, *edits), ftyp + movie(chunk_offsets("stco", {1008}, 1)) +
                                          atom("free", std::string(8, '\0') + "\1\1\1\1") + atom("mdat", "abc"));
}

TEST(FrontPadding, FlacPaddingBlockGrowsBehindAnId3v2Tag) {
  const std::string id3 = std::string("ID3\4\0\0\0\0\0\2", 10) + "xy";
  const std::string info = std::string("\0\0\0\42", 4) + std::string(34, 's');
  // 0x81 is the last-block flag plus type 1, padding; the next three bytes are the length. Growing
  // 16 by 4096 gives 4112, or 0x001010, while the flag byte must stay as it is.
  const std::string padding = std::string("\x81\0\0\x10", 4) + std::string(16, '\0');
  const std::string frames = "\xff\xf8 frames";
  const auto edits = grow(FrontPadding::Flac, id3 + "fLaC" + info + padding + frames, 4096);
  ASSERT_TRUE(edits);
  EXPECT_EQ(applied(id3 + "fLaC" + info + padding + frames, *edits),
            id3 + "fLaC" + info + std::string("\x81\0\x10\x10", 4) + std::string(16 + 4096, '\0') + frames);
}

const std::string kFrame = "\xff\xfb\x50\xc4";  // MPEG 1 Layer III, 64 kb/s, 44.1 kHz

// The four zeros are the revision, the flags and the two high size bytes. Size bytes carry 7 bits
// each, so 190 is written as 1 and 62; a body must stay under 16384 bytes. The size leaves out the
// 10-byte header.
std::string id3v2(char version, const std::string& body) {
  return std::string("ID3", 3) + version + std::string(4, '\0') + char(body.size() >> 7) + char(body.size() & 0x7F) +
         body;
}

TEST(FrontPadding, MpegGetsAnEmptyTagOfTheFirstTagsVersionAfterIt) {
  for (const char version : {'\3', '\4'}) {
    const std::string first = id3v2(version, "TIT2 frames and padding");
    const auto edits = grow(FrontPadding::Mpeg, first + kFrame + "audio", 200);
    ASSERT_TRUE(edits);
    // The 200 bytes include the new tag's 10-byte header, which leaves 190 zeros.
    EXPECT_EQ(applied(first + kFrame + "audio", *edits),
              first + id3v2(version, std::string(190, '\0')) + kFrame + "audio");
  }
  // Behind an empty tag already there, and as small as a bare header.
  const std::string first = id3v2('\4', "frames");
  const std::string room = id3v2('\4', std::string(50, '\0'));
  const auto edits = grow(FrontPadding::Mpeg, first + room + kFrame, 10);
  ASSERT_TRUE(edits);
  // Ten bytes make a header with size 0. It lands directly after the first tag, ahead of the room
  // already there, which is left unchanged.
  EXPECT_EQ(applied(first + room + kFrame, *edits), first + id3v2('\4', "") + room + kFrame);
}

TEST(FrontPadding, DroppedRoomIsTheTagsStackedAfterTheFirst) {
  const auto dropped = [](FrontPadding kind, const std::string& content) {
    const StagedReader read = [&content](long offset, long length) {
      return offset >= long(content.size()) ? std::string() : content.substr(size_t(offset), size_t(length));
    };
    return dropped_front_room(kind, read, long(content.size()));
  };
  const std::string first = id3v2('\4', "frames");
  // Stacked tags add up whatever their version, headers included: 100 + 11 = 111. The first tag is
  // not counted.
  EXPECT_EQ(dropped(FrontPadding::Mpeg, first + id3v2('\4', std::string(90, '\0')) + id3v2('\3', "x") + kFrame), 111);
  EXPECT_EQ(dropped(FrontPadding::Mpeg, first + kFrame), 0);
  // Without a tag at the very start there is no first tag for others to be stacked on.
  EXPECT_EQ(dropped(FrontPadding::Mpeg, kFrame + id3v2('\4', "")), 0);
  // A stacked tag that claims more than the file holds is no room.
  EXPECT_EQ(dropped(FrontPadding::Mpeg, first + id3v2('\4', std::string(90, '\0')).substr(0, 50)), 0);
  // The same stacking in front of a FLAC stream counts as nothing.
  EXPECT_EQ(dropped(FrontPadding::Flac, first + id3v2('\4', "") + "fLaC"), 0);
}

struct RefusedCase {
  // Also the suffix of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  FrontPadding kind;
  std::string content;
  // Bytes of room asked for, including any header the new room needs.
  long extra;
};

// gtest finds this by argument-dependent lookup and prints the name in place of the raw bytes of
// the struct.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class FrontPaddingRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(FrontPaddingRefuses, ContentWithoutASafePlace) {
  EXPECT_FALSE(grow(GetParam().kind, GetParam().content, GetParam().extra));
}

// A block header that is not marked last, type 0, with length 34 (octal 42), then that many bytes
// of filler.
const std::string kInfo = std::string("\0\0\0\42", 4) + std::string(34, 's');

// Several cases sit right at a limit. The claimed count 0x40000000 times 4 bytes is 2^32, which
// would wrap to 0 in 32 bits. 0xFFFFFFF0 + 16 is one more than a 32-bit offset can hold, and 16 +
// 0xFFFFF0 is one more than a 24-bit block length can. The moov of 16 bytes has room for only the
// header of its 16-byte trak. Requests of 4 and 9 bytes fall short of the 8-byte atom header and
// the 10-byte tag header.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FrontPaddingRefuses,
    testing::Values(
        // Fragments hold offsets in moof atoms after the movie, which the edit cannot reach.
        RefusedCase{"mp4_fragmented", FrontPadding::Mp4,
                    atom("moov", atom("mvex", "") + atom("trak", "")) + atom("mdat", "a"), 16},
        RefusedCase{"mp4_moov_after_the_audio", FrontPadding::Mp4, atom("mdat", "a") + movie(""), 16},
        RefusedCase{"mp4_nothing_after_moov", FrontPadding::Mp4, movie(""), 16},
        RefusedCase{"mp4_chunk_count_beyond_the_atom", FrontPadding::Mp4,
                    movie(chunk_offsets("stco", {100}, 0x40000000)) + atom("mdat", "a"), 16},
        RefusedCase{"mp4_offset_beyond_32_bits", FrontPadding::Mp4,
                    movie(chunk_offsets("stco", {0xFFFFFFF0u}, 1)) + atom("mdat", "a"), 16},
        RefusedCase{"mp4_atom_beyond_its_parent", FrontPadding::Mp4,
                    be32(16) + "moov" + atom("trak", "12345678") + atom("mdat", "a"), 16},
        RefusedCase{"mp4_too_little_for_a_header", FrontPadding::Mp4, movie("") + atom("mdat", "a"), 4},
        RefusedCase{"flac_without_padding", FrontPadding::Flac,
                    "fLaC" + std::string("\x80\0\0\42", 4) + std::string(34, 's') + "\xff\xf8", 16},
        RefusedCase{"flac_padding_past_24_bits", FrontPadding::Flac,
                    "fLaC" + kInfo + std::string("\x81\0\0\x10", 4) + std::string(16, '\0'), 0xFFFFF0},
        RefusedCase{"flac_block_beyond_the_file", FrontPadding::Flac,
                    "fLaC" + kInfo + std::string("\x81\0\x10\0", 4), 16},
        // Readers part ways on where the audio starts behind junk: FFmpeg misses the Info frame.
        RefusedCase{"mpeg_junk_after_the_tag", FrontPadding::Mpeg, id3v2('\4', "frames") + "junk" + kFrame, 100},
        RefusedCase{"mpeg_zeros_after_the_tag", FrontPadding::Mpeg,
                    id3v2('\4', "frames") + std::string(8, '\0') + kFrame, 100},
        RefusedCase{"mpeg_no_tag_in_front", FrontPadding::Mpeg, kFrame + "audio", 100},
        RefusedCase{"mpeg_nothing_after_the_tag", FrontPadding::Mpeg, id3v2('\4', "frames"), 100},
        RefusedCase{"mpeg_too_little_for_a_header", FrontPadding::Mpeg, id3v2('\4', "frames") + kFrame, 9},
        RefusedCase{"no_container_padding", FrontPadding::None, "anything", 16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
