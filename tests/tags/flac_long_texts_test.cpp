#include "tags/flac_long_texts.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

#include "support/test_support.h"
#include "tags/long_text_support.h"
#include "tags/tag_model.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

struct FieldValue {
  TagField field;
  const char* name;  // the Vorbis comment field
  std::string value;
};

// Saves the fields (and a picture block) with TagLib's own FLAC save, as it saves them without
// our help.
void taglib_save(const fs::path& path, const std::vector<FieldValue>& fields, bool add_picture = false) {
  TagLib::FLAC::File file(path.c_str());
  ASSERT_TRUE(file.isValid());
  if (add_picture) {
    auto* picture = new TagLib::FLAC::Picture();
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/jpeg");
    picture->setData(TagLib::ByteVector(5000, 'p'));
    file.addPicture(picture);
  }
  for (const FieldValue& f : fields) {
    file.xiphComment(true)->addField(f.name, TagLib::String(f.value, TagLib::String::UTF8), true);
  }
  ASSERT_TRUE(file.save());
}

// Saves the fields (and a picture) through the model; returns its error text, or "" on success.
std::string model_save(const fs::path& path, const std::vector<FieldValue>& fields, bool add_picture = false) {
  const CoverPicture picture{3, "image/jpeg", "", std::string(5000, 'p')};
  return test::model_save(path.string(), TagKind::VorbisComments, fields, add_picture ? &picture : nullptr);
}

struct IdentityCase {
  const char* name;
  std::vector<FieldValue> before;  // saved by TagLib into the fixture first
  std::vector<FieldValue> fields;
  bool picture_before = false;  // a picture block saved with `before`
  bool picture_now = false;     // a picture block saved with `fields`
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class FlacLongTextsSave : public testing::TestWithParam<IdentityCase> {};

// The spliced values and the lengths and padding around them must be exactly what TagLib
// writes when it holds the values itself.
TEST_P(FlacLongTextsSave, WritesTheBytesOfTagLibsOwnSave) {
  const IdentityCase& c = GetParam();
  TempDir dir;
  const fs::path ours = copy_fixture("w_tone.flac", dir.path(), "ours.flac");
  if (!c.before.empty()) taglib_save(ours, c.before, c.picture_before);
  const fs::path theirs = dir / "theirs.flac";
  fs::copy_file(ours, theirs);

  taglib_save(theirs, c.fields, c.picture_now);
  ASSERT_EQ(model_save(ours, c.fields, c.picture_now), "");
  const std::string written = read_file(ours);
  EXPECT_EQ(written.size(), fs::file_size(theirs));
  EXPECT_TRUE(written == read_file(theirs)) << "the saved file differs from TagLib's own save";
}

const std::string kTitle = long_text(1500000);

INSTANTIATE_TEST_SUITE_P(
    Cases, FlacLongTextsSave,
    testing::Values(
        IdentityCase{"Title", {}, {{TagField::Title, "TITLE", kTitle}}},
        IdentityCase{"TwoLongValuesAndAShortOne",
                     {},
                     {{TagField::Title, "TITLE", kTitle},
                      {TagField::Artist, "ARTIST", "A short artist"},
                      {TagField::Comment, "COMMENT", long_text(1200000, 'c')}}},
        // What the shorter value leaves over stays padding, as TagLib keeps it.
        IdentityCase{"ShorterOverALongTitle",
                     {{TagField::Title, "TITLE", kTitle}},
                     {{TagField::Title, "TITLE", long_text(1500000 - 3000, 'b')}}},
        // Past the padding: TagLib starts again with 4 KiB.
        IdentityCase{"LongerOverALongTitle",
                     {{TagField::Title, "TITLE", kTitle}},
                     {{TagField::Title, "TITLE", long_text(1500000 + 9000, 'b')}}},
        // TagLib puts the comment block before the first picture block.
        IdentityCase{"BeforeAPictureBlock",
                     {{TagField::Artist, "ARTIST", "An artist"}},
                     {{TagField::Title, "TITLE", kTitle}, {TagField::Comment, "COMMENT", long_text(1100001, 'c')}},
                     true},
        IdentityCase{"WithAPictureAdded", {}, {{TagField::Title, "TITLE", kTitle}}, false, true},
        IdentityCase{"OverOtherLongFields",
                     {{TagField::Genre, "GENRE", long_text(1100000, 'g')}},
                     {{TagField::Album, "ALBUM", long_text(1300000, 'l')}}}),
    [](const auto& info) { return std::string(info.param.name); });

// TagLib would write a comment block past the 24-bit length as a damaged file and call the save
// a success.
TEST(FlacLongTexts, CommentBlockPastSixteenMebibytesFailsAndLeavesTheFile) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.flac", dir.path(), "a.flac");
  const std::string before = read_file(path);
  EXPECT_EQ(model_save(path, {{TagField::Title, "TITLE", long_text(9 << 20)},
                              {TagField::Comment, "COMMENT", long_text(8 << 20, 'c')}}),
            "The texts are too long for a FLAC comment block (at most 16 MiB)");
  EXPECT_TRUE(read_file(path) == before);
}

// The FLAC stream between an ID3v2 tag and an ID3v1 tag gets the value, and both tags stay as
// they were.
TEST(FlacLongTexts, KeepsTheId3TagsAroundTheStream) {
  TempDir dir;
  const fs::path path = dir / "a.flac";
  const std::string id3v2 = std::string("ID3\x04\x00\x00\x00\x00\x00\x0A", 10) + std::string(10, '\0');
  const std::string id3v1 = "TAG" + std::string(125, 'v');
  write_file(path, id3v2 + read_file(fixture_dir() / "w_tone.flac") + id3v1);
  ASSERT_EQ(model_save(path, {{TagField::Title, "TITLE", kTitle}}), "");
  const std::string written = read_file(path);
  EXPECT_EQ(written.substr(0, id3v2.size()), id3v2);
  EXPECT_EQ(written.substr(written.size() - id3v1.size()), id3v1);
  if (debian_python().empty()) GTEST_SKIP() << "no Debian python3 with mutagen";
  EXPECT_TRUE(read_tags(path, "vorbis").value("title", Json()) == kTitle);
}

}  // namespace
}  // namespace vornelle::test
