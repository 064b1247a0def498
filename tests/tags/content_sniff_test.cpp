// The content sniff in front of every read and save: what it lets through (real MP3 layouts
// that TagLib and FFmpeg read) and what it refuses (files wholly of another kind, which a save
// as MPEG would damage).
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/open_tag_file.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// An ID3v2 size keeps seven bits in each byte, high bits first, so no size byte has its top bit
// set: 300 becomes 00 00 02 2C. Bits from 2^28 up are dropped.
std::string syncsafe(size_t n) {
  std::string out;
  for (int shift : {21, 14, 7, 0}) out.push_back(static_cast<char>((n >> shift) & 0x7F));
  return out;
}

// An ID3v2.3 tag holding one title frame.
std::string id3_title_tag(const std::string& title, size_t padding = 0) {
  // The zero byte in front is the frame's text encoding (Latin-1) and counts towards the frame
  // size: "T" gives n = 2.
  const std::string text = std::string(1, '\0') + title;
  const size_t n = text.size();
  // ID3v2.3 frame sizes are plain big-endian, not syncsafe. The upper two bytes stay zero, so the
  // text must be shorter than 65536 bytes; the last two zeros are the flags.
  const std::string frame = "TIT2" + std::string{0, 0, static_cast<char>(n >> 8), static_cast<char>(n), 0, 0} + text;
  // The explicit length 6 keeps the zero bytes, at which a C string would end. The declared size
  // leaves out the ten header bytes: "T" without padding declares 12 and makes a tag of 22.
  return std::string("ID3\x03\x00\x00", 6) + syncsafe(frame.size() + padding) + frame + std::string(padding, '\0');
}

std::string fixture(const char* name) { return test::read_file(test::fixture_dir() / name); }

// extract.mp3 without its ID3v2 tag: MPEG frames from the first byte.
std::string bare_frames() {
  const std::string mp3 = fixture("extract.mp3");
  TempDir dir;
  test::write_file(dir / "a.mp3", mp3);
  FdStream stream((dir / "a.mp3").string());
  return mp3.substr(static_cast<size_t>(leading_id3v2_size(stream)));
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. The content is a function, so its bytes are built when the case runs, not when it
// is registered.
struct SniffCase {
  const char* name;
  std::string (*content)();
  bool matches;
  std::optional<std::string> title;  // what the read gives when it matches
};

void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

class ContentMatches : public testing::TestWithParam<SniffCase> {};

TEST_P(ContentMatches, AsTheMpegKind) {
  const SniffCase& c = GetParam();
  TempDir dir;
  // The name says MP3 in every case, so only the content can make the results differ.
  const fs::path path = dir / "a.mp3";
  test::write_file(path, c.content());
  FdStream stream(path.string());
  EXPECT_EQ(content_matches(ContainerKind::Mpeg, stream), c.matches);
  const std::optional<TagReadResult> read = read_tags(path.string(), false);
  // The read must accept and refuse exactly what the sniff does. A refused case passes here with
  // no result, hence the check before the title is compared.
  ASSERT_EQ(read.has_value(), c.matches);
  if (read) EXPECT_EQ(read->texts.title, c.title);
}

// Junk alone is accepted behind a tag, but another container's data there is not. In tag_cut_short
// the 40 bytes hold the header (10), the whole frame (14) and 16 bytes of padding, so the title
// survives the cut.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ContentMatches,
    testing::Values(
        SniffCase{"frames_after_tag", [] { return id3_title_tag("T") + bare_frames(); }, true, "T"},
        SniffCase{"zero_padding_after_tag",
                  [] { return id3_title_tag("T") + std::string(2048, '\0') + bare_frames(); }, true, "T"},
        SniffCase{"junk_after_tag", [] { return id3_title_tag("T") + std::string(3000, 'j') + bare_frames(); }, true, "T"},
        SniffCase{"second_tag_after_first",
                  [] { return id3_title_tag("First") + id3_title_tag("Second", 4000) + bare_frames(); }, true,
                  "First"},
        SniffCase{"tag_only", [] { return id3_title_tag("Only", 100); }, true, "Only"},
        SniffCase{"tag_cut_short", [] { return id3_title_tag("Cut", 500).substr(0, 40); }, true, "Cut"},
        SniffCase{"tag_then_junk_only", [] { return id3_title_tag("T") + std::string(5000, 'j'); }, true, "T"},
        SniffCase{"frames_without_tag", [] { return bare_frames(); }, true, std::nullopt},
        SniffCase{"frames_past_the_search_limit",
                  [] { return std::string(1100000, 'j') + bare_frames(); }, false, std::nullopt},
        SniffCase{"text", [] { return std::string("just some text, no audio\n"); }, false, std::nullopt},
        SniffCase{"flac_after_tag", [] { return id3_title_tag("T") + fixture("extract.flac"); }, false, std::nullopt},
        SniffCase{"ogg_after_tag", [] { return id3_title_tag("T") + fixture("extract.ogg"); }, false, std::nullopt},
        SniffCase{"wav_after_tag", [] { return id3_title_tag("T") + fixture("extract.wav"); }, false, std::nullopt},
        SniffCase{"mp4_after_tag", [] { return id3_title_tag("T") + fixture("extract.m4a"); }, false, std::nullopt},
        SniffCase{"mp4", [] { return fixture("extract.m4a"); }, false, std::nullopt}),
    [](const testing::TestParamInfo<SniffCase>& info) { return std::string(info.param.name); });

TEST(ContentMatches, LeavesTheStreamPositionAlone) {
  TempDir dir;
  test::write_file(dir / "a.mp3", id3_title_tag("T") + std::string(3000, '\0') + bare_frames());
  FdStream stream((dir / "a.mp3").string());
  // Position 17 lies inside the 22-byte tag, so a sniff that rewound to the start or stayed where
  // its search ended would show.
  stream.seek(17);
  EXPECT_TRUE(content_matches(ContainerKind::Mpeg, stream));
  EXPECT_EQ(stream.tell(), 17);
}

}  // namespace
}  // namespace vornelle
