/*
 * Checks id3v2_texts_read_back(), which tells whether a tag holds the expected field texts and, if
 * asked, a picture. Each case builds a small tag in memory, writes it to a temporary file and
 * opens it through a TransactionStream with no edits made. The expected fields and the optional
 * picture are then compared, and the case states whether the answer must be true. Many cases use a
 * text longer than kLongTextBytes and change one thing about it.
 */
#include "tags/id3v2_read_back.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/id3v2_utf8_frame.h"

namespace vornelle {
namespace {

// Fills from the last byte back, seven bits at a time: 300 gives 00 00 02 2C. Values of 2^28 and
// above lose their high bits.
std::string synchsafe(size_t value) {
  std::string out(4, '\0');
  for (int i = 3; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(value & 0x7F);
    value >>= 7;
  }
  return out;
}

struct Frame {
  std::string id;
  std::string body;
};

// An ID3v2 tag of `version` holding the frames and some padding, then a few bytes of "audio".
std::string tag_bytes(const std::vector<Frame>& frames, char version = 4) {
  std::string body;
  // Frame sizes are written in the version 2.4 form whatever `version` says; only the header's
  // version byte changes.
  for (const Frame& frame : frames) body += frame.id + synchsafe(frame.body.size()) + std::string(2, '\0') + frame.body;
  body += std::string(64, '\0');
  // The stated size covers frames and padding but not the ten-byte header.
  return std::string("ID3") + version + std::string(2, '\0') + synchsafe(body.size()) + body + "\xFF\xFB audio";
}

// One repeated letter, so a copy that lost its first byte differs in length alone.
const std::string kLong(kLongTextBytes + 10, 'q');
// The byte 3 marks the text as UTF-8.
std::string text_body(const std::string& text) { return "\x03" + text; }
// After the encoding byte come a three-letter language, the description with its zero end, and the
// text. An empty description still needs that zero.
std::string comment_body(const std::string& description, const std::string& text) {
  return std::string("\x03XXX") + description + std::string(1, '\0') + text;
}

// `picture` has a default so that cases about texts alone can leave it out.
struct ReadBackCase {
  const char* name;
  std::string tag;
  std::map<TagField, std::string> fields;
  bool reads_back;
  std::string picture = {};  // empty: no picture to find
};

void PrintTo(const ReadBackCase& c, std::ostream* os) { *os << c.name; }

class Id3v2ReadBack : public testing::TestWithParam<ReadBackCase> {};

TEST_P(Id3v2ReadBack, ComparesTheFirstTextOfEachField) {
  test::TempDir dir;
  const std::string path = (dir.path() / "staged.mp3").string();
  test::write_file(path, GetParam().tag);
  FdStream original(path);
  TransactionStream staged(original);
  // The views point into the test parameter's strings, which outlive the call.
  std::map<TagField, std::string_view> fields;
  for (const auto& [field, value] : GetParam().fields) fields[field] = value;
  // A null pointer asks for no picture check, so an empty picture can't be an expected value here.
  const std::string* picture = GetParam().picture.empty() ? nullptr : &GetParam().picture;
  EXPECT_EQ(id3v2_texts_read_back(staged, 0, fields, picture), GetParam().reads_back);
}

// An APIC frame's body: UTF-8, the MIME type, a front cover, no description, the image.
std::string picture_body(const std::string& image) { return std::string("\x03image/png\0\x03\0", 13) + image; }
const std::string kImage = "\x89PNG\r\n\x1a\n image bytes";

// Needs a non-empty text that doesn't already end in 'r'. kLong ends in 'q' and kImage in 's', so
// both keep their length and differ only at the very end.
std::string changed_last_byte(std::string text) {
  text.back() = 'r';
  return text;
}

// For texts the first frame decides: "old" before the right title must fail. Comments with a
// description are passed over, even one that holds the expected text. A missing frame counts as a
// match only if the expected text is empty. Pictures differ from texts in that a match behind
// another picture is enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, Id3v2ReadBack,
    testing::Values(
        ReadBackCase{"LongTitle", tag_bytes({{"TPE1", text_body("A")}, {"TIT2", text_body(kLong)}}),
                     {{TagField::Title, kLong}, {TagField::Artist, "A"}}, true},
        ReadBackCase{"LongTitleDiffersInItsLastByte", tag_bytes({{"TIT2", text_body(changed_last_byte(kLong))}}),
                     {{TagField::Title, kLong}}, false},
        ReadBackCase{"LongTitleCutShort", tag_bytes({{"TIT2", text_body(kLong.substr(1))}}),
                     {{TagField::Title, kLong}}, false},
        ReadBackCase{"FirstOfTwoFramesCounts", tag_bytes({{"TIT2", text_body("old")}, {"TIT2", text_body(kLong)}}),
                     {{TagField::Title, kLong}}, false},
        ReadBackCase{"ShortArtistDiffers", tag_bytes({{"TPE1", text_body("B")}, {"TIT2", text_body(kLong)}}),
                     {{TagField::Title, kLong}, {TagField::Artist, "A"}}, false},
        ReadBackCase{"MissingField", tag_bytes({{"TIT2", text_body(kLong)}}),
                     {{TagField::Title, kLong}, {TagField::Album, "x"}}, false},
        ReadBackCase{"MissingEmptyField", tag_bytes({{"TIT2", text_body(kLong)}}),
                     {{TagField::Title, kLong}, {TagField::Album, ""}}, true},
        ReadBackCase{"LongCommentAfterDescribedOnes",
                     tag_bytes({{"COMM", comment_body("iTunNORM", " 0000")}, {"COMM", comment_body("d", kLong)},
                                {"COMM", comment_body("", kLong)}}),
                     {{TagField::Comment, kLong}}, true},
        ReadBackCase{"LongCommentDiffers", tag_bytes({{"COMM", comment_body("", changed_last_byte(kLong))}}),
                     {{TagField::Comment, kLong}}, false},
        ReadBackCase{"LongTitleInUtf16", tag_bytes({{"TIT2", "\x01\xFF\xFE" + std::string(kLongTextBytes, 'a')}}),
                     {{TagField::Title, kLong}}, false},
        ReadBackCase{"Version3Tag", tag_bytes({{"TIT2", text_body(kLong)}}, 3), {{TagField::Title, kLong}}, false},
        ReadBackCase{"NoTag", "\xFF\xFB audio", {{TagField::Title, kLong}}, false},
        ReadBackCase{"PictureFoundAfterAnother",
                     tag_bytes({{"APIC", picture_body("other")}, {"TIT2", text_body(kLong)}, {"APIC", picture_body(kImage)}}),
                     {{TagField::Title, kLong}}, true, kImage},
        ReadBackCase{"PictureDiffers", tag_bytes({{"TIT2", text_body(kLong)}, {"APIC", picture_body(changed_last_byte(kImage))}}),
                     {{TagField::Title, kLong}}, false, kImage},
        ReadBackCase{"PictureMissing", tag_bytes({{"TIT2", text_body(kLong)}}), {{TagField::Title, kLong}}, false, kImage}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
