/*
 * Builds ID3v2 tags byte by byte, stores them in front of MPEG audio or inside a WAV or AIFF chunk
 * in a temporary file, and checks the texts that are read back. The builders nest: an encoding
 * helper makes a body, a frame helper puts a header on it, and tag() wraps the joined frames. The
 * result goes through read_raw_id3v2_texts() on a stream, read_tags() on a path, or both, which
 * must then agree on title and artist. The last suites check how stored genre references become
 * names.
 */
#include "tags/id3v2_raw_texts.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/hostile_files.h"
#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

using test::TempDir;

// Big-endian, keeping the low 32 bits: 300 becomes 00 00 01 2C.
std::string be32(size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// `claimed` lets the header state a size other than the body's; SIZE_MAX means the true size. The
// size is plain big-endian as in version 2.3. Version 2.4 uses seven bits a byte, so a frame made
// here fits a 2.4 tag only while its body is under 128 bytes, where both forms are equal.
std::string frame(const std::string& id, const std::string& body, size_t claimed = SIZE_MAX,
                  const std::string& flags = std::string(2, '\0')) {
  return id + be32(claimed == SIZE_MAX ? body.size() : claimed) + flags + body;
}

// Version 2.2 headers are six bytes: a three-letter id and a three-byte size, with no flags.
std::string v22_frame(const std::string& id, const std::string& body) {
  const size_t n = body.size();
  return id + std::string{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)} + body;
}

// The size holds seven bits a byte and leaves out the ten-byte header: 300 bytes of frames give 00
// 00 02 2C, since 300 = 2 * 128 + 44.
std::string tag(int version, const std::string& frames, char flags = 0) {
  std::string out = std::string("ID3") + static_cast<char>(version) + '\0' + flags;
  for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
  return out + frames;
}

// The leading zero byte is the frame's encoding mark for Latin-1. It needs the count constructor,
// as a "\0" literal would give an empty string.
std::string latin1(const std::string& text) { return std::string(1, '\0') + text; }

// Right for ASCII input only, because each byte is widened with a zero. No byte order mark is
// added; callers put one in front where a case needs it.
std::string utf16_le(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) out += std::string{c, '\0'};
  return out;
}

std::string utf16_be(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) out += std::string{'\0', c};
  return out;
}

// Version 2.3 puts the uncompressed size in four bytes before the zlib data. compress() replaces
// `size`, at first the worst-case bound, with the length it wrote, so the resize must follow it.
std::string compressed(const std::string& body) {
  uLongf size = compressBound(static_cast<uLong>(body.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
           static_cast<uLong>(body.size()));
  out.resize(size);
  return be32(body.size()) + out;
}

// `bytes` is the tag alone; the test appends the audio. A text of nullopt means that the reader
// must report none, which differs from an empty string.
struct RawCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> comment;
};

// Without this, a failing case would be printed as a dump of its raw bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawId3v2Texts : public testing::TestWithParam<RawCase> {};

TEST_P(RawId3v2Texts, ReadsTheFramesThatParse) {
  const RawCase& c = GetParam();
  TempDir dir;
  const auto path = dir / "a.mp3";
  test::write_file(path, c.bytes + test::mpeg_audio());
  FdStream stream(path.string());
  const std::optional<TagTexts> raw = read_raw_id3v2_texts(stream, 0);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->title, c.title);
  EXPECT_EQ(raw->artist, c.artist);
  EXPECT_EQ(raw->comment, c.comment);
  // Extraction gives the same texts.
  const std::optional<TagReadResult> read = read_tags(path.string(), false);
  ASSERT_TRUE(read.has_value());
  // The comment is checked on the raw reader's result alone.
  EXPECT_EQ(read->texts.title, c.title);
  EXPECT_EQ(read->texts.artist, c.artist);
}

const std::string kTitle = frame("TIT2", latin1("Title"));
const std::string kArtist = frame("TPE1", latin1("Artist"));

// Sizes matter in several cases. The frame past the tag claims 40 bytes but has 7, so it must be
// dropped while the title before it stays. The extended header's size of 6 leaves out its own four
// bytes, so frames start ten bytes in. In the unsynchronised case the body has five bytes, 00 54
// FF 00 E0, but claims four: the size counts what is left once the 00 after FF is removed, and FF
// E0 then reads as two Latin-1 letters.
INSTANTIATE_TEST_SUITE_P(
    Tags, RawId3v2Texts,
    testing::Values(
        RawCase{"plain", tag(3, kTitle + kArtist + std::string(50, '\0')), "Title", "Artist", std::nullopt},
        RawCase{"empty_frame_first", tag(3, frame("TENC", "") + kTitle + kArtist), "Title", "Artist", std::nullopt},
        RawCase{"misnamed_frame_first", tag(3, frame("tenc", latin1("x")) + kTitle), "Title", std::nullopt,
                std::nullopt},
        RawCase{"frame_past_the_tag_ends_the_walk", tag(3, kTitle + frame("TPE1", latin1("Artist"), 40)), "Title",
                std::nullopt, std::nullopt},
        RawCase{"v23_extended_header", tag(3, be32(6) + std::string(6, '\0') + kTitle, '\x40'), "Title",
                std::nullopt, std::nullopt},
        RawCase{"utf16_without_bom_little_endian", tag(3, frame("TIT2", "\x01" + utf16_le("Title"))), "Title",
                std::nullopt, std::nullopt},
        RawCase{"utf16_without_bom_big_endian", tag(3, frame("TIT2", "\x01" + utf16_be("Title"))), "Title",
                std::nullopt, std::nullopt},
        RawCase{"utf16_with_bom", tag(3, frame("TIT2", "\x01\xFF\xFE" + utf16_le("Title"))), "Title", std::nullopt,
                std::nullopt},
        RawCase{"v22", tag(2, v22_frame("TT2", latin1("Title")) + v22_frame("TP1", latin1("Artist"))), "Title",
                "Artist", std::nullopt},
        RawCase{"v23_compressed", tag(3, frame("TIT2", compressed(latin1("Title")), SIZE_MAX, std::string("\0\x80", 2))),
                "Title", std::nullopt, std::nullopt},
        RawCase{"described_comment_skipped",
                tag(3, kTitle + frame("COMM", std::string("\0engiTunNORM\0 0001", 18)) +
                           frame("COMM", std::string("\0eng\0Plain", 10))),
                "Title", std::nullopt, "Plain"},
        RawCase{"v23_unsynchronised", tag(3, frame("TIT2", latin1(std::string("T\xFF\0\xE0", 4)), 4), '\x80'), "T\xC3\xBF\xC3\xA0",
                std::nullopt, std::nullopt}),
    [](const testing::TestParamInfo<RawCase>& info) { return std::string(info.param.name); });

// Each failed inflation costs a megabyte buffer: a few are tried, then no more. (The guard
// refuses such a tag before TagLib, whose inflation of each frame runs to the tag's end.)
TEST(RawId3v2Texts, InflatesFewOfManyCompressedFrames) {
  std::string frames;
  // Each frame is well formed and takes 22 bytes, but its data is no zlib stream. The artist sits
  // behind all 5000, so it is found only if the walk steps over frames it no longer tries to
  // inflate.
  for (int i = 0; i < 5000; ++i) frames += frame("TIT2", be32(100) + "not zlib", SIZE_MAX, std::string("\0\x80", 2));
  TempDir dir;
  test::write_file(dir / "a.mp3", tag(3, frames + frame("TPE1", latin1("Artist"))) + test::mpeg_audio());
  FdStream stream((dir / "a.mp3").string());
  const std::optional<TagTexts> raw = read_raw_id3v2_texts(stream, 0);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->title, std::nullopt);
  EXPECT_EQ(raw->artist, "Artist");
}

// `riff` without its ID3 chunks, then with an "ID3 " chunk holding `id3` appended, its
// container size updated.
std::string with_id3_chunk(const std::string& original, const std::string& id3, bool aiff) {
  // The first 12 bytes are the container id, its size and the form type; chunks follow.
  std::string riff = original.substr(0, 12);
  for (size_t at = 12; at + 8 <= original.size();) {
    size_t length = 0;
    for (int i = 0; i < 4; ++i) {
      // AIFF sizes are big-endian and WAV sizes little-endian, so WAV bytes are taken from the
      // last to the first: 2C 01 00 00 gives 300.
      const auto b = static_cast<uint8_t>(original[at + 4 + static_cast<size_t>(aiff ? i : 3 - i)]);
      length = (length << 8) | b;
    }
    // Chunks are padded to an even length that the size field leaves out, so a length of 5 takes
    // up 6 bytes. The minimum keeps a chunk that claims too much within the file.
    const size_t end = std::min(original.size(), at + 8 + length + (length & 1));
    const std::string name = original.substr(at, 4);
    if (name != "ID3 " && name != "id3 ") riff += original.substr(at, end - at);
    at = end;
  }
  const size_t n = id3.size();
  std::string size_field = be32(n);
  if (!aiff) size_field = std::string(size_field.rbegin(), size_field.rend());
  // The pad byte comes after the tag and is not counted in `size_field`.
  riff += "ID3 " + size_field + id3 + std::string(n & 1, '\0');
  // The container size leaves out the id and the size field itself, hence the 8. It can be set
  // only after the new chunk is appended.
  std::string total = be32(riff.size() - 8);
  if (!aiff) total = std::string(total.rbegin(), total.rend());
  riff.replace(4, 4, total);
  return riff;
}

// The tag of a WAV or AIFF file lives in a chunk; its frames past a damaged one read too.
TEST(RawId3v2Texts, ReadsTheTagOfARiffChunk) {
  // The tag comes to 53 bytes, 10 of header and 43 of frames, so the chunk also needs its pad
  // byte.
  const std::string id3 = tag(3, frame("TENC", "") + kTitle + kArtist);
  for (const auto& [fixture, aiff] : {std::pair{"extract.wav", false}, std::pair{"extract.aiff", true}}) {
    TempDir dir;
    const std::string name = std::string("a.") + (aiff ? "aiff" : "wav");
    const std::string base = test::read_file(test::fixture_dir() / fixture);
    test::write_file(dir / name, with_id3_chunk(base, id3, aiff));
    const std::optional<TagReadResult> read = read_tags((dir / name).string(), false);
    ASSERT_TRUE(read.has_value()) << fixture;
    EXPECT_EQ(read->texts.title, "Title") << fixture;
    EXPECT_EQ(read->texts.artist, "Artist") << fixture;
  }
}

TEST(RawId3v2Texts, NoTagAtTheOffset) {
  TempDir dir;
  test::write_file(dir / "a.mp3", test::mpeg_audio());
  FdStream stream((dir / "a.mp3").string());
  // A file that starts with audio gives no result at all, unlike a tag that merely lacks some
  // texts.
  EXPECT_FALSE(read_raw_id3v2_texts(stream, 0).has_value());
}

struct GenreCase {
  const char* stored;
  const char* shown;
};

class ResolveGenreReference : public testing::TestWithParam<GenreCase> {};

TEST_P(ResolveGenreReference, ShowsTheStandardName) {
  EXPECT_EQ(resolve_genre_reference(GetParam().stored), GetParam().shown);
}

// The reference wins over text after it, so "(17)Pop" shows "Rock". Numbers without a name, such
// as 200, 255 and 1984, come back as stored, brackets included, and so does text that only begins
// like a reference.
INSTANTIATE_TEST_SUITE_P(References, ResolveGenreReference,
                         testing::Values(GenreCase{"(17)", "Rock"}, GenreCase{"17", "Rock"},
                                         GenreCase{"(17)Rock", "Rock"}, GenreCase{"(17)Pop", "Rock"},
                                         GenreCase{"(RX)", "Remix"}, GenreCase{"RX", "Remix"},
                                         GenreCase{"(CR)", "Cover"}, GenreCase{"0", "Blues"},
                                         GenreCase{"(255)", "(255)"}, GenreCase{"200", "200"},
                                         GenreCase{"Rock", "Rock"}, GenreCase{"((literal", "((literal"},
                                         GenreCase{"1984", "1984"}, GenreCase{"", ""}));

// Through the whole read: TagLib hands over the references of version 2.3 TCON and version 2.2
// TCO as numbers, and extraction shows names.
TEST(TagReaderGenres, ResolvesReferencesOfEveryVersion) {
  // Every body is under 128 bytes, so frame() also suits the version 2.4 entry.
  for (const auto& [bytes, expected] : {
           std::pair{tag(3, frame("TCON", latin1("(17)"))), "Rock"},
           std::pair{tag(4, frame("TCON", latin1("17"))), "Rock"},
           std::pair{tag(2, v22_frame("TCO", latin1("(17)"))), "Rock"},
           std::pair{tag(3, frame("TCON", latin1("(RX)"))), "Remix"},
           std::pair{tag(3, frame("TCON", latin1("Audiobook"))), "Audiobook"},
       }) {
    TempDir dir;
    test::write_file(dir / "a.mp3", bytes + test::mpeg_audio());
    const std::optional<TagReadResult> read = read_tags((dir / "a.mp3").string(), false);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->texts.genre, expected);
  }
}

}  // namespace
}  // namespace vornelle
