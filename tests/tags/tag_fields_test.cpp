// The five texts of each tag kind, written exactly with TagLib (or as raw bytes where TagLib
// cannot write them) and read back through the tag reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include "support/test_support.h"
#include "tags/tag_fields.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using TagLib::String;

// TagLib takes a plain C string as Latin-1 unless told otherwise, which would split each
// multi-byte character.
String utf8(const char* text) { return String(text, String::UTF8); }

// All values go into one frame, which the tag then owns. The encoding is the one the frame is
// stored with.
void add_text_frame(TagLib::ID3v2::Tag& tag, const char* id, const TagLib::StringList& values,
                    String::Type encoding = String::UTF8) {
  auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, encoding);
  frame->setText(values);
  tag.addFrame(frame);
}

// Earlier comments are kept, so the order of calls is the order of the COMM frames in the tag.
void add_comment(TagLib::ID3v2::Tag& tag, const char* description, const char* text) {
  auto* frame = new TagLib::ID3v2::CommentsFrame(String::UTF8);
  frame->setLanguage("eng");
  frame->setDescription(utf8(description));
  frame->setText(utf8(text));
  tag.addFrame(frame);
}

// An ID3v2 tag as taggers leave it: several values in one frame, a Latin-1 frame holding GBK
// bytes, a frame without texts, and an iTunes COMM frame ahead of the plain comment.
void fill_id3v2(TagLib::ID3v2::Tag& tag) {
  // addFrame appends, so the fixture's own frames would otherwise come first and be the ones read.
  for (const char* id : {"TIT2", "TPE1", "TALB", "TCON", "COMM"}) tag.removeFrames(id);
  TagLib::StringList titles;
  titles.append(utf8("First"));
  titles.append(utf8("Second"));
  add_text_frame(tag, "TIT2", titles);
  // Read as Latin-1, the four bytes are the characters U+00D6, U+00D0, U+00CE and U+00C4, and the
  // frame stores the same four bytes again. The reader must return those characters and not guess
  // at another encoding.
  add_text_frame(tag, "TPE1", String(std::string("\xD6\xD0\xCE\xC4"), String::Latin1), String::Latin1);
  // The frame exists but holds no text, which has to read as an empty album and not as a missing
  // one.
  add_text_frame(tag, "TALB", TagLib::StringList());
  add_text_frame(tag, "TCON", utf8("Audiobook"));
  add_comment(tag, "iTunNORM", " 00000001 00000002");
  add_comment(tag, "", "Plain comment");
}

// ID3v2Tag(true) creates the tag if the file has none. StripOthers removes other kinds of tag, so
// the ID3v2 tag is the one left to read.
void tag_mp3(const fs::path& path) {
  TagLib::MPEG::File file(path.c_str());
  fill_id3v2(*file.ID3v2Tag(true));
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
}

// Leaves a single COMM frame that has a description. The reader must then report no comment at
// all, while the other four texts come from the fixture. This is also the case saved as ID3v2.3.
void tag_mp3_described_comment_only(const fs::path& path) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
  tag.removeFrames("COMM");
  add_comment(tag, "iTunPGAP", "0");
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v3);
}

// A WAV file object always has an ID3v2 tag, so there is nothing to create. StripNone leaves a
// RIFF INFO tag in place, and the ID3v2 texts must still be the ones returned.
void tag_wav(const fs::path& path) {
  TagLib::RIFF::WAV::File file(path.c_str());
  fill_id3v2(*file.ID3v2Tag());
  file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v4);
}

void tag_wavpack(const fs::path& path) {
  TagLib::WavPack::File file(path.c_str());
  TagLib::APE::Tag& tag = *file.APETag(true);
  TagLib::StringList titles;
  titles.append(utf8("First"));
  titles.append(utf8("Second"));
  tag.setItem("Title", TagLib::APE::Item("Title", titles));
  // The last argument marks the item as binary. Its bytes would pass for text, yet the artist must
  // be reported as missing.
  tag.setItem("Artist", TagLib::APE::Item("Artist", TagLib::ByteVector("binary"), true));
  tag.setItem("Comment", TagLib::APE::Item("Comment", utf8("APE comment")));
  file.save();
}

void tag_mp4(const fs::path& path) {
  TagLib::MP4::File file(path.c_str());
  TagLib::StringList titles;
  titles.append(utf8("First"));
  titles.append(utf8("Second"));
  // Octal 251 is the byte 0xA9 that starts these atom names.
  file.tag()->setItem("\251nam", titles);
  // A list with one empty string stores a comment that is present but empty, so an empty text is
  // expected and not nullopt.
  file.tag()->setItem("\251cmt", TagLib::StringList(utf8("")));
  file.save();
}

void tag_ogg(const fs::path& path) {
  TagLib::Ogg::Vorbis::File file(path.c_str());
  TagLib::Ogg::XiphComment& tag = *file.tag();
  tag.addField("TITLE", utf8("Second"), false);  // after the existing title
  // With true the new value replaces any existing COMMENT fields; with false, as above, it is
  // appended.
  tag.addField("COMMENT", utf8("Vorbis comment"), true);
  file.save();
}

// Vorbis comments store their lengths with the lowest byte first, so 6 becomes 06 00 00 00. The
// FLAC block lengths written further down are big-endian.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Replaces the VORBIS_COMMENT block of a FLAC file with raw fields, empty values included,
// which TagLib can neither write nor read back.
void tag_flac_raw(const fs::path& path) {
  const std::string flac = test::read_file(path);
  std::string comment;
  put_le32(comment, 6);
  comment += "vendor";
  // The empty title comes before a filled one and must win. The names vary in case, a description
  // stands ahead of the real comment without taking its place, and the last entry has no equals
  // sign and must do no harm to the others.
  const char* fields[] = {"DESCRIPTION=Description first", "title=", "TITLE=Second", "Artist=Lower-case name",
                          "COMMENT=Raw comment", "NOEQUALSSIGN"};
  // The field count; it has to match the number of entries in the array above.
  put_le32(comment, 6);
  for (const char* field : fields) {
    put_le32(comment, static_cast<uint32_t>(std::string(field).size()));
    comment += field;
  }
  // The four-byte stream marker is kept, and the metadata blocks start right behind it.
  std::string out = flac.substr(0, 4);
  // A block starts with one byte that holds the last-block bit and a seven-bit type, followed by a
  // 24-bit big-endian length that leaves out these four bytes.
  for (size_t at = 4; at + 4 <= flac.size();) {
    const auto flags = static_cast<uint8_t>(flac[at]);
    const size_t length = static_cast<uint8_t>(flac[at + 1]) << 16 | static_cast<uint8_t>(flac[at + 2]) << 8 |
                          static_cast<uint8_t>(flac[at + 3]);
    // Type 4 is VORBIS_COMMENT. Its first byte is copied whole, so the last-block bit survives if
    // this block was the final one; the length is that of the new content.
    if ((flags & 0x7F) == 4) {
      out.push_back(static_cast<char>(flags));
      out.push_back(static_cast<char>(comment.size() >> 16));
      out.push_back(static_cast<char>(comment.size() >> 8));
      out.push_back(static_cast<char>(comment.size()));
      out += comment;
    } else {
      out += flac.substr(at, 4 + length);
    }
    // Steps through the input, so it uses the old block's length even where a new block was
    // written.
    at += 4 + length;
    // Behind the last block come the audio frames, which are copied unchanged.
    if (flags & 0x80) {
      out += flac.substr(at);
      break;
    }
  }
  test::write_file(path, out);
}

// In `expected`, nullopt means the tag has no such text, while an empty string means the field is
// there without content.
struct FieldCase {
  const char* name;
  const char* fixture;
  void (*tag)(const fs::path&);
  TagTexts expected;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class TagFields : public testing::TestWithParam<FieldCase> {};

TEST_P(TagFields, TakesTheFirstItemOfEachField) {
  const FieldCase& c = GetParam();
  test::TempDir dir;
  const fs::path path = test::copy_fixture(c.fixture, dir.path());
  c.tag(path);
  const std::optional<TagReadResult> result = read_tags(path.string(), false);
  // Stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_primary_tag);
  EXPECT_EQ(result->texts.title, c.expected.title);
  EXPECT_EQ(result->texts.artist, c.expected.artist);
  EXPECT_EQ(result->texts.album, c.expected.album);
  EXPECT_EQ(result->texts.genre, c.expected.genre);
  EXPECT_EQ(result->texts.comment, c.expected.comment);
}

// Shared by the MP3 and WAV cases, as both are filled by fill_id3v2. The artist is the UTF-8 form
// of the four Latin-1 characters.
const TagTexts kId3v2Expected{"First", "\u00D6\u00D0\u00CE\u00C4", "", "Audiobook", "Plain comment"};

// The "Ex" values and "Audiobook" where a tag function sets no genre come from the fixtures and
// show that untouched fields are still read. The raw FLAC case has no album or genre because its
// whole comment block is replaced.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TagFields,
    testing::Values(
        FieldCase{"id3v2_mp3", "extract.mp3", tag_mp3, kId3v2Expected},
        FieldCase{"id3v2_wav", "extract.wav", tag_wav, kId3v2Expected},
        FieldCase{"id3v2_described_comment_is_no_comment", "extract.mp3", tag_mp3_described_comment_only,
                  {"Ex Title", "Ex Artist", "Ex Album", "Audiobook", std::nullopt}},
        FieldCase{"ape_wavpack", "extract.wv", tag_wavpack,
                  {"First", std::nullopt, "Ex Album", "Audiobook", "APE comment"}},
        FieldCase{"mp4_ilst", "extract.m4a", tag_mp4, {"First", "Ex Artist", "Ex Album", "Audiobook", ""}},
        FieldCase{"vorbis_ogg", "extract.ogg", tag_ogg,
                  {"Ex Title", "Ex Artist", "Ex Album", "Audiobook", "Vorbis comment"}},
        FieldCase{"vorbis_flac_raw_empty_value", "extract.flac", tag_flac_raw,
                  {"", "Lower-case name", std::nullopt, std::nullopt, "Raw comment"}}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

struct EqualsCase {
  const char* name;
  std::string stored;  // given to TagLib as UTF-8
  std::string utf8;
  bool equal;
};

void PrintTo(const EqualsCase& c, std::ostream* os) { *os << c.name; }

class EqualsUtf8 : public testing::TestWithParam<EqualsCase> {};

// equals_utf8 has to give the answer that converting the stored string to UTF-8 and comparing the
// bytes would give.
TEST_P(EqualsUtf8, ComparesLikeAConversion) {
  const TagLib::String stored(GetParam().stored, TagLib::String::UTF8);
  EXPECT_EQ(equals_utf8(stored, GetParam().utf8), GetParam().equal);
}

// EveryLength mixes characters of two, three and four UTF-8 bytes, and the astral pair differs in
// its last byte alone. Prefix and Longer make either side run out first. IllFormed ends in a lead
// byte without its continuation, which must count as a difference and not as the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualsUtf8,
    testing::Values(EqualsCase{"Empty", "", "", true}, EqualsCase{"Ascii", "Title", "Title", true},
                    EqualsCase{"EveryLength", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
                    EqualsCase{"OtherLetter", "\xC3\xA9", "\xC3\xA8", false},
                    EqualsCase{"OtherAstralCharacter", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", false},
                    EqualsCase{"Prefix", "Title", "Tit", false}, EqualsCase{"Longer", "Tit", "Title", false},
                    EqualsCase{"IllFormed", "T", "T\xC3", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
