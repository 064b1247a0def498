/*
 * Saves tag texts of over a megabyte into Ogg files and checks the results in two ways. One test
 * gives the same starting file to TagLib's own save and to a save through TagModel, then requires
 * equal bytes. The other saves through the model alone, reads the tags back with mutagen and
 * compares FFmpeg's decoded audio from before and after. The save helpers take the same list of
 * fields, so one set of values can drive both routes.
 */
#include "tags/ogg_long_texts.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/flacpicture.h>
#include <taglib/xiphcomment.h>

#include "support/test_support.h"
#include "tags/tag_model.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// Identifies the field twice: model_save uses `field` and taglib_save uses `name`. The two must
// agree, or the saves being compared would write different comments.
struct FieldValue {
  TagField field;
  const char* name;  // the Vorbis comment field
  std::string value;
};

// `bytes` bytes of text with two- and four-byte characters.
std::string long_text(size_t bytes, char letter = 'a') {
  // The length comes out exact without cutting a character: whole units of 1 + 2 + 4 = 7 bytes go
  // in while they fit, then single letters. For 1500000 bytes, 214285 units give 1499995 and five
  // letters fill the rest.
  std::string text;
  text.reserve(bytes);
  while (text.size() + 7 <= bytes) text += std::string(1, letter) + "\xC3\xA9\xF0\x9F\x98\x80";
  while (text.size() < bytes) text += letter;
  return text;
}

const std::string kCover = std::string(300000, 'p');

// Saves the fields (and a cover) with TagLib's own Ogg save, as it saves them without our help.
void taglib_save(const fs::path& path, const std::vector<FieldValue>& fields, bool add_cover) {
  TagLib::FileRef file(path.c_str());
  ASSERT_FALSE(file.isNull());
  // The tag comes back as the general Tag type; adding pictures and named fields needs the Xiph
  // comment interface, so a file with another kind of tag stops here.
  auto* comment = dynamic_cast<TagLib::Ogg::XiphComment*>(file.tag());
  ASSERT_NE(comment, nullptr);
  if (add_cover) {
    auto* picture = new TagLib::FLAC::Picture();
    picture->setType(TagLib::FLAC::Picture::FrontCover);
    picture->setMimeType("image/jpeg");
    picture->setData(TagLib::ByteVector(kCover.data(), static_cast<unsigned int>(kCover.size())));
    // The comment takes ownership of the picture, so it is not deleted here.
    comment->addPicture(picture);
  }
  // The explicit UTF8 matters because TagLib takes a std::string as Latin-1 by default. The final
  // `true` replaces values already stored under that name.
  for (const FieldValue& f : fields) comment->addField(f.name, TagLib::String(f.value, TagLib::String::UTF8), true);
  ASSERT_TRUE(file.save());
}

// Saves the fields through the model; returns its error text, or "" on success.
std::string model_save(const fs::path& path, const std::vector<FieldValue>& fields, bool add_cover) {
  auto opened = TagModel::open(path.string());
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  // `opened` keeps ownership, so it must outlive this reference.
  TagModel& model = *std::get<std::unique_ptr<TagModel>>(opened);
  if (auto error = model.read(true)) return *error;
  if (!model.find_tag(TagKind::VorbisComments)) model.add_tag(TagKind::VorbisComments);
  for (const FieldValue& f : fields) model.set_field(f.field, f.value);
  // Has to describe the same picture as taglib_save does, since the two outputs are compared byte
  // for byte.
  if (add_cover) model.add_picture(CoverPicture{3, "image/jpeg", "", kCover});
  return model.save().value_or("");
}

struct IdentityCase {
  const char* name;
  const char* fixture;
  std::vector<FieldValue> before;  // saved by TagLib into the fixture first
  std::vector<FieldValue> fields;
  bool cover_before = false;  // a cover saved with `before`
  bool cover_now = false;     // a cover added with `fields`
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class OggLongTextsSave : public testing::TestWithParam<IdentityCase> {};

// The comment packet's pages and every page after them must be exactly what TagLib writes
// when it holds the values itself.
TEST_P(OggLongTextsSave, WritesTheBytesOfTagLibsOwnSave) {
  const IdentityCase& c = GetParam();
  TempDir dir;
  const fs::path ours = copy_fixture(c.fixture, dir.path(), std::string("ours") + fs::path(c.fixture).extension().string());
  // Runs before the copy is made, so both saves start from identical bytes.
  if (!c.before.empty() || c.cover_before) taglib_save(ours, c.before, c.cover_before);
  const fs::path theirs = dir / (std::string("theirs") + ours.extension().string());
  fs::copy_file(ours, theirs);

  taglib_save(theirs, c.fields, c.cover_now);
  ASSERT_EQ(model_save(ours, c.fields, c.cover_now), "");
  const std::string written = read_file(ours);
  EXPECT_EQ(written.size(), fs::file_size(theirs));
  // A plain boolean check keeps megabytes of binary data out of a failure message.
  EXPECT_TRUE(written == read_file(theirs)) << "the saved file differs from TagLib's own save";
}

// An Ogg page holds at most 255 segments of 255 bytes, 65025 in all, so this title alone needs at
// least 24 pages. The 3000000-byte title it replaces in one case needs at least 47.
const std::string kTitle = long_text(1500000);
// Copies kTitle, so it must stay below it: these globals are initialized in order of definition.
const std::vector<FieldValue> kTwoLong = {{TagField::Title, "TITLE", kTitle},
                                          {TagField::Artist, "ARTIST", "A short artist"},
                                          {TagField::Comment, "COMMENT", long_text(1200000, 'c')}};

// The trailing flags are `cover_before` and `cover_now`: `false, true` adds a cover along with the
// new fields, while a lone `true` puts one in the file beforehand.
INSTANTIATE_TEST_SUITE_P(
    Cases, OggLongTextsSave,
    testing::Values(
        IdentityCase{"VorbisTitle", "w_tone.ogg", {}, {{TagField::Title, "TITLE", kTitle}}},
        IdentityCase{"OpusTitle", "w_tone.opus", {}, {{TagField::Title, "TITLE", kTitle}}},
        IdentityCase{"VorbisTwoLongValuesAndAShortOne", "w_tone.ogg", {}, kTwoLong},
        IdentityCase{"OpusTwoLongValuesAndAShortOne", "w_tone.opus", {}, kTwoLong},
        IdentityCase{"VorbisWithACoverAdded", "w_tone.ogg", {}, {{TagField::Title, "TITLE", kTitle}}, false, true},
        IdentityCase{"OpusWithACoverAdded", "w_tone.opus", {}, {{TagField::Title, "TITLE", kTitle}}, false, true},
        IdentityCase{"VorbisOverACover", "w_tone.ogg", {}, kTwoLong, true},
        IdentityCase{"OpusOverACover", "w_tone.opus", {}, kTwoLong, true},
        // Fewer pages than before: the pages after them are numbered down.
        IdentityCase{"VorbisShorterOverALongerTitle", "w_tone.ogg", {{TagField::Title, "TITLE", long_text(3000000)}},
                     {{TagField::Title, "TITLE", kTitle}}},
        IdentityCase{"SpeexTwoLongValuesAndAShortOne", "w_tone.spx", {}, kTwoLong},
        IdentityCase{"OpusOverOtherLongFields", "w_tone.opus", {{TagField::Genre, "GENRE", long_text(1100000, 'g')}},
                     {{TagField::Album, "ALBUM", long_text(1300000, 'l')}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadBackCase {
  const char* name;
  const char* fixture;
};

class OggLongTextsReadBack : public testing::TestWithParam<ReadBackCase> {};

// mutagen reads the values, and FFmpeg decodes the same audio as before.
TEST_P(OggLongTextsReadBack, OtherReadersSeeTheValuesAndTheSameAudio) {
  if (debian_python().empty()) GTEST_SKIP() << "no Debian python3 with mutagen";
  const ReadBackCase& c = GetParam();
  TempDir dir;
  const fs::path path = copy_fixture(c.fixture, dir.path(), std::string("a") + fs::path(c.fixture).extension().string());
  // Mapping only the audio keeps the added cover, which FFmpeg presents as a video stream, out of
  // the checksum.
  const std::string decode = "ffmpeg -v error -i '" + path.string() + "' -map 0:a -f md5 - 2>/dev/null";
  const std::string audio_before = run_command(decode);
  ASSERT_EQ(model_save(path, kTwoLong, true), "");
  const Json tags = read_tags(path, "vorbis");
  EXPECT_TRUE(tags.value("title", Json()) == kTwoLong[0].value);
  EXPECT_TRUE(tags.value("artist", Json()) == kTwoLong[1].value);
  EXPECT_TRUE(tags.value("comment", Json()) == kTwoLong[2].value);
  EXPECT_EQ(run_command(decode), audio_before);
  // Had FFmpeg failed both times, two empty outputs would compare equal; this makes sure a
  // checksum was really produced.
  EXPECT_NE(audio_before.find("MD5="), std::string::npos) << audio_before;
}

INSTANTIATE_TEST_SUITE_P(Cases, OggLongTextsReadBack,
                         testing::Values(ReadBackCase{"Vorbis", "w_tone.ogg"}, ReadBackCase{"Opus", "w_tone.opus"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
