/*
 * Checks that saving texts of more than a million characters into WAV and AIFF files through the
 * model gives, byte for byte, the file TagLib writes for the same values. Each case works on two
 * copies of one fixture: taglib_save writes the fields into one with TagLib's own frames,
 * model_save writes them into the other, and the two are compared. Where a Python with mutagen is
 * at hand, the model's copy is also read back through that second implementation.
 */
#include "tags/riff_long_texts.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>

#include "support/test_support.h"
#include "tags/long_text_support.h"
#include "tags/tag_access.h"
#include "tags/tag_model.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

struct FieldValue {
  TagField field;
  std::string value;
};

// Sets the fields with TagLib's own frames and saves with the calls the model saves with.
void taglib_save(const fs::path& path, bool aiff, const std::vector<FieldValue>& fields) {
  // The base pointer owns the file and tag points into it, so tag must not be used after file is
  // gone.
  std::unique_ptr<TagLib::File> file;
  TagLib::ID3v2::Tag* tag = nullptr;
  if (aiff) {
    auto* f = new TagLib::RIFF::AIFF::File(path.c_str());
    tag = f->tag();
    file.reset(f);
  } else {
    auto* f = new TagLib::RIFF::WAV::File(path.c_str());
    tag = f->ID3v2Tag();
    file.reset(f);
  }
  // A fatal assertion in a helper returns from the helper alone; the calling test goes on with the
  // failure recorded.
  ASSERT_TRUE(file->isValid());
  for (const FieldValue& f : fields) {
    const TagLib::String text(f.value, TagLib::String::UTF8);
    if (f.field == TagField::Comment) {
      for (TagLib::ID3v2::Frame* frame : tag->frameList("COMM")) {
        auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment && comment->description().isEmpty()) tag->removeFrame(comment, true);
      }
      // The description stays empty, which marks this as the plain comment. The tag takes
      // ownership of the frame in addFrame.
      auto* comment = new TagLib::ID3v2::CommentsFrame(TagLib::String::UTF8);
      comment->setLanguage("XXX");
      comment->setText(text);
      tag->addFrame(comment);
    } else {
      // addFrame appends, so without this a text already in the file would stay in front of the
      // new one.
      tag->removeFrames(id3v2_frame_id(f.field));
      auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id3v2_frame_id(f.field), TagLib::String::UTF8);
      frame->setText(text);
      tag->addFrame(frame);
    }
  }
  // TagLib works out the padding of a rendered tag from the size its header holds. Zero keeps the
  // size of the earlier tag from deciding how much padding follows the frames.
  tag->header()->setTagSize(0);
  const bool saved = aiff ? static_cast<TagLib::RIFF::AIFF::File&>(*file).save(TagLib::ID3v2::v4)
                          : static_cast<TagLib::RIFF::WAV::File&>(*file).save(TagLib::RIFF::WAV::File::ID3v2,
                                                                             TagLib::File::StripNone, TagLib::ID3v2::v4);
  ASSERT_TRUE(saved);
}

// The qualified name picks the helper of the enclosing namespace, which an unqualified call from
// here would not look up first. An empty result stands for success.
std::string model_save(const fs::path& path, const std::vector<FieldValue>& fields) {
  return test::model_save(path.string(), TagKind::Id3v2, fields);
}

// An empty `before` leaves the fixture's own tag as the starting point.
struct IdentityCase {
  const char* name;
  const char* fixture;
  std::vector<FieldValue> before;  // saved by TagLib into the fixture first
  std::vector<FieldValue> fields;
};

// Gives googletest a name to print for the case instead of the raw bytes of the struct.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class RiffLongTextsSave : public testing::TestWithParam<IdentityCase> {};

// The spliced values and the sizes around them must be exactly what TagLib writes when it
// holds the values itself, and mutagen must read them back.
TEST_P(RiffLongTextsSave, WritesTheBytesOfTagLibsOwnSave) {
  const IdentityCase& c = GetParam();
  const bool aiff = fs::path(c.fixture).extension() == ".aiff";
  TempDir dir;
  const fs::path ours = copy_fixture(c.fixture, dir.path(), aiff ? "ours.aiff" : "ours.wav");
  if (!c.before.empty()) taglib_save(ours, aiff, c.before);
  const fs::path theirs = dir / (aiff ? "theirs.aiff" : "theirs.wav");
  // The copy has to come after the save of `before`, so that both saves start from the same bytes.
  fs::copy_file(ours, theirs);

  taglib_save(theirs, aiff, c.fields);
  ASSERT_EQ(model_save(ours, c.fields), "");
  const std::string written = read_file(ours);
  EXPECT_EQ(written.size(), fs::file_size(theirs));
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, megabytes of them, on a
  // mismatch.
  EXPECT_TRUE(written == read_file(theirs)) << "the saved file differs from TagLib's own save";

  // The byte comparison has already run at this point, so only the reading back is skipped.
  if (debian_python().empty()) GTEST_SKIP() << "no Debian python3 with mutagen";
  const Json tags = read_tags(ours, "id3v2");
  for (const FieldValue& f : c.fields) {
    // Fields without a branch here fall through to "comment"; a case that uses another field needs
    // its own key.
    const char* key = f.field == TagField::Title ? "title" : f.field == TagField::Artist ? "artist"
                                                                                          : f.field == TagField::Album ? "album"
                                                                                          : f.field == TagField::Genre ? "genre"
                                                                                                                       : "comment";
    EXPECT_TRUE(tags.value(key, Json()) == f.value) << key << " did not read back";
  }
}

const std::string kTitle = long_text(1500000);

// The two cases with earlier tags start from a file that already holds long texts. One replaces
// the long title and must keep the long genre, the other adds an album and must keep the title.
INSTANTIATE_TEST_SUITE_P(
    Cases, RiffLongTextsSave,
    testing::Values(
        IdentityCase{"WavTitle", "w_tone.wav", {}, {{TagField::Title, kTitle}}},
        // An odd length gets the chunk's pad byte.
        IdentityCase{"WavOddTitleCommentAndShortArtist",
                     "w_tone.wav",
                     {},
                     {{TagField::Title, long_text(1500001)},
                      {TagField::Artist, "A short artist"},
                      {TagField::Comment, long_text(1200000, 'c')}}},
        IdentityCase{"AiffDescription", "w_tone.aiff", {}, {{TagField::Comment, long_text(1300001, 'd')}}},
        IdentityCase{"AiffOverALongTitle",
                     "w_tone.aiff",
                     {{TagField::Title, kTitle}, {TagField::Genre, long_text(1100000, 'g')}},
                     {{TagField::Title, long_text(1400003, 'b')}}},
        IdentityCase{"WavOverALongTitle", "w_tone.wav", {{TagField::Title, kTitle}}, {{TagField::Album, kTitle}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
