/*
 * Checks that saving very long APE texts through the tag model gives the same file, byte for byte,
 * as TagLib given the same values. Each case copies a fixture, may first save some earlier values
 * into it with TagLib, and only then makes the second copy, so both saves start from identical
 * bytes. One copy goes through model_save, the other through taglib_save. Where Debian's python3
 * is present, the values are also read back from the file the model saved.
 */
#include "tags/ape_long_texts.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/mpcfile.h>
#include <taglib/wavpackfile.h>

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

// Sets the fields with TagLib's own items and saves with TagLib's own save.
void taglib_save(const fs::path& path, const std::vector<FieldValue>& fields) {
  // Each branch needs the concrete class, because APETag() is not part of TagLib::File. The tag
  // belongs to the file object, so `tag` is valid only while `file` lives.
  std::unique_ptr<TagLib::File> file;
  TagLib::APE::Tag* tag = nullptr;
  const std::string extension = path.extension().string();
  if (extension == ".ape") {
    auto* f = new TagLib::APE::File(path.c_str());
    // `true` creates the tag when the file has none, so the pointer can be used without a null
    // check.
    tag = f->APETag(true);
    file.reset(f);
  } else if (extension == ".wv") {
    auto* f = new TagLib::WavPack::File(path.c_str());
    tag = f->APETag(true);
    file.reset(f);
  } else {
    // Any other extension is opened as Musepack, so a case with a new format needs its own branch.
    auto* f = new TagLib::MPC::File(path.c_str());
    tag = f->APETag(true);
    file.reset(f);
  }
  // ASSERT_TRUE returns from the function it stands in, which is why this one returns void.
  ASSERT_TRUE(file->isValid());
  for (const FieldValue& f : fields) {
    const char* key = ape_item_key(f.field);
    tag->removeItem(key);
    tag->setItem(key, TagLib::APE::Item(key, TagLib::String(f.value, TagLib::String::UTF8)));
  }
  ASSERT_TRUE(file->save());
}

std::string model_save(const fs::path& path, const std::vector<FieldValue>& fields) {
  // The `test::` prefix selects the shared function with three parameters; this one only fills in
  // the path text and the tag kind.
  return test::model_save(path.string(), TagKind::Ape, fields);
}

struct IdentityCase {
  const char* name;
  const char* fixture;
  std::vector<FieldValue> before;  // saved by TagLib into the fixture first
  std::vector<FieldValue> fields;
};

// Without this, gtest would print the raw bytes of the parameter.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class ApeLongTextsSave : public testing::TestWithParam<IdentityCase> {};

// The spliced values and the sizes around them must be exactly what TagLib writes when it
// holds the values itself, and mutagen must read them back.
TEST_P(ApeLongTextsSave, WritesTheBytesOfTagLibsOwnSave) {
  const IdentityCase& c = GetParam();
  const std::string extension = fs::path(c.fixture).extension().string();
  TempDir dir;
  if (!fs::exists(fixture_dir() / c.fixture)) GTEST_SKIP() << c.fixture << " could not be generated here";
  const fs::path ours = copy_fixture(c.fixture, dir.path(), "ours" + extension);
  if (!c.before.empty()) taglib_save(ours, c.before);
  const fs::path theirs = dir / ("theirs" + extension);
  fs::copy_file(ours, theirs);

  taglib_save(theirs, c.fields);
  // model_save returns its error text, so a failure shows the reason here.
  ASSERT_EQ(model_save(ours, c.fields), "");
  const std::string written = read_file(ours);
  EXPECT_EQ(written.size(), fs::file_size(theirs));
  // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of both files on a mismatch;
  // the size check above gives the readable hint.
  EXPECT_TRUE(written == read_file(theirs)) << "the saved file differs from TagLib's own save";

  // The skip comes after the byte comparison, so that part is checked even without Python.
  if (debian_python().empty()) GTEST_SKIP() << "no Debian python3 with mutagen";
  const Json tags = read_tags(ours, "ape");
  for (const FieldValue& f : c.fields) {
    std::string key = ape_item_key(f.field);
    // The tags read back are looked up by lower-case key, while ape_item_key() may return
    // capitals.
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(tags.value(key, Json()) == f.value) << key << " did not read back";
  }
}

// Defined above the cases that use it, since globals of one source file are initialised from top
// to bottom.
const std::string kTitle = long_text(1500000);

INSTANTIATE_TEST_SUITE_P(
    Cases, ApeLongTextsSave,
    testing::Values(
        IdentityCase{"ApeTitle", "w_tone.ape", {}, {{TagField::Title, kTitle}}},
        IdentityCase{"ApeTitleCommentAndShortArtist",
                     "w_tone.ape",
                     {},
                     {{TagField::Title, long_text(1500001)},
                      {TagField::Artist, "A short artist"},
                      {TagField::Comment, long_text(1200000, 'c')}}},
        IdentityCase{"WavPackOverALongTitle",
                     "w_tone.wv",
                     {{TagField::Title, kTitle}, {TagField::Genre, long_text(1100000, 'g')}},
                     {{TagField::Title, long_text(1400003, 'b')}}},
        IdentityCase{"MusepackAlbum", "w_tone.mpc", {}, {{TagField::Album, kTitle}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
