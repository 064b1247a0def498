#include "tags/mp4_stand_ins.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/mp4file.h>
#include <taglib/tfilestream.h>

#include "support/mounted_image.h"
#include "support/save_comparison.h"
#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/id3v2_utf8_frame.h"
#include "tags/mp4_test_boxes.h"
#include "tags/tag_access.h"
#include "tags/tag_model.h"
#include "tags/transaction_stream.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// At least `bytes` bytes (and fewer than 10 more) of letters one to four bytes long.
std::string long_text(size_t bytes, char first) {
  const std::string unit = std::string(1, first) + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\x96 ";
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}

const std::string& cover_bytes() {
  static const std::string bytes = read_file(fixture_dir() / "w_cover.jpg");
  return bytes;
}

TagLib::String mp4_key(TagField field) { return TagLib::String(mp4_item_key(field), TagLib::String::Latin1); }

void append_cover(TagLib::MP4::Tag& tag) {
  TagLib::MP4::CoverArtList covers;
  if (tag.contains("covr")) covers = tag.item("covr").toCoverArtList();
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG,
                                      TagLib::ByteVector(cover_bytes().data(), unsigned(cover_bytes().size()))));
  tag.setItem("covr", covers);
}

// Runs `edit` on the file's MP4 tag and saves it with TagLib's own save.
void save_with_taglib(const fs::path& path, const std::function<void(TagLib::MP4::Tag&)>& edit) {
  TagLib::FileStream stream(path.c_str(), false);
  TagLib::MP4::File file(&stream, true, TagLib::AudioProperties::Average);
  ASSERT_TRUE(file.isValid());
  edit(*file.tag());
  ASSERT_TRUE(file.save());
}

struct Change {
  TagField field;
  std::string value;
};

struct ChangeSet {
  const char* name;
  std::vector<Change> changes;
  bool add_cover = false;
  bool remove_covers = false;  // before the cover is added
};

void PrintTo(const ChangeSet& set, std::ostream* os) { *os << set.name; }

// The change through the writer's tag model; returns its error text, "" on success.
std::string save_with_model(const fs::path& path, const ChangeSet& set) {
  auto opened = TagModel::open(path.string());
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  TagModel& model = *std::get<std::unique_ptr<TagModel>>(opened);
  if (auto error = model.read(true)) return *error;
  if (!model.find_tag(TagKind::Mp4Ilst)) model.add_tag(TagKind::Mp4Ilst);
  for (const Change& change : set.changes) model.set_field_borrowed(change.field, change.value);
  if (set.remove_covers) model.remove_pictures([](int) { return true; });
  if (set.add_cover) model.add_picture(CoverPicture{3, "image/jpeg", "", cover_bytes()});
  return model.save().value_or("");
}

// The same change as TagLib's own save makes it.
void save_change_with_taglib(const fs::path& path, const ChangeSet& set) {
  save_with_taglib(path, [&](TagLib::MP4::Tag& tag) {
    for (const Change& change : set.changes) {
      tag.setItem(mp4_key(change.field), TagLib::StringList(TagLib::String(change.value, TagLib::String::UTF8)));
    }
    if (set.remove_covers) tag.removeItem("covr");
    if (set.add_cover) append_cover(tag);
  });
}

// One save of the long texts through Mp4StandIns alone, in the steps the tag model takes.
struct DirectSave {
  explicit DirectSave(const fs::path& path) : original(path.string()), staged(original) {
    texts.stand_in_covers(staged, original);
    file = std::make_unique<TagLib::MP4::File>(&staged, true, TagLib::AudioProperties::Average);
    tag = find_target_tag(*file, ContainerKind::Mp4, TagKind::Mp4Ilst, true);
  }
  void set(TagField field, const std::string& value) { set_text_field(tag, field, texts.stand_in(tag, field, value)); }
  // `between` runs on the staged bytes after TagLib's save, before the stand-ins are replaced.
  std::optional<std::string> save(const std::function<void(TransactionStream&)>& between = {}) {
    if (auto problem = texts.before_save(original, tag)) return problem;
    if (!save_target(*file, ContainerKind::Mp4, tag)) return "TagLib's save failed";
    file.reset();
    if (between) between(staged);
    return texts.after_save(staged, original);
  }
  std::string staged_bytes() {
    const TagLib::ByteVector bytes = staged.read_at(0, static_cast<unsigned long>(staged.length()));
    return std::string(bytes.data(), bytes.size());
  }

  FdStream original;
  TransactionStream staged;
  std::unique_ptr<TagLib::MP4::File> file;
  TargetTag tag;
  Mp4StandIns texts;
};

// A test file: an FFmpeg fixture, rearranged, then tagged further with TagLib.
struct Layout {
  const char* name;
  const char* fixture;
  std::function<void(std::vector<Box>&)> reshape;
  std::function<void(TagLib::MP4::Tag&)> tag;
  bool places = true;  // whether long texts and covers are placed rather than handed to TagLib
  bool covers = false;  // whether the file holds a cover
};

void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

fs::path make_file(const Layout& layout, const fs::path& dir) {
  const fs::path path = copy_fixture(layout.fixture, dir, "start.m4b");
  if (layout.reshape) write_file(path, reshape_mp4(read_file(path), layout.reshape));
  if (layout.tag) save_with_taglib(path, layout.tag);
  return path;
}

void cover_and_narrator(TagLib::MP4::Tag& tag) {
  append_cover(tag);
  tag.setItem("----:com.apple.iTunes:NARRATOR", TagLib::StringList(TagLib::String("A Reader")));
}

void long_comment(TagLib::MP4::Tag& tag) {
  tag.setItem("\251cmt", TagLib::StringList(TagLib::String(long_text(4 << 20, 'c'), TagLib::String::UTF8)));
}

void many_chunks_first(std::vector<Box>& b) {
  chunk_per_sample(b);
  movie_first(b);
}

const Layout kLayouts[] = {
    {"MoovLast", "w_tone.m4a", nullptr, nullptr},
    {"MoovFirst", "w_tone_faststart.m4a", nullptr, nullptr},
    {"MoovLastCoverNarrator", "w_tone.m4a", nullptr, cover_and_narrator, true, true},
    {"MoovFirstCoverNarrator", "w_tone_faststart.m4a", nullptr, cover_and_narrator, true, true},
    {"ManyChunksMoovFirst", "w_minute.m4a", many_chunks_first, cover_and_narrator, true, true},
    {"WideChunksMoovFirst", "w_minute.m4a",
     [](std::vector<Box>& b) {
       many_chunks_first(b);
       wide_chunk_offsets(b);
     },
     nullptr},
    {"WideChunksMoovLast", "w_minute.m4a",
     [](std::vector<Box>& b) {
       chunk_per_sample(b);
       wide_chunk_offsets(b);
     },
     nullptr},
    {"NoUdta", "w_minute.m4a", [](std::vector<Box>& b) {
       many_chunks_first(b);
       remove_box(find_box(b, {"moov"})->kids, "udta");
     },
     nullptr},
    {"UdtaWithoutMeta", "w_tone_faststart.m4a",
     [](std::vector<Box>& b) { remove_box(find_box(b, {"moov", "udta"})->kids, "meta"); }, nullptr},
    {"FreeBeforeIlst", "w_tone_faststart.m4a",
     [](std::vector<Box>& b) {
       std::vector<Box>& meta = find_box(b, {"moov", "udta", "meta"})->kids;
       Box free_box;
       free_box.type = "free";
       free_box.body = std::string(100, '\0');
       meta.insert(meta.end() - 1, free_box);
     },
     nullptr},
    {"WideMoovHeader", "w_tone_faststart.m4a", [](std::vector<Box>& b) { find_box(b, {"moov"})->wide = true; },
     cover_and_narrator, true, true},
    // Two covers, the second of a type code TagLib reads but the writer never adds.
    {"TwoCoversMoovLast", "w_minute.m4a", nullptr,
     [](TagLib::MP4::Tag& tag) {
       append_cover(tag);
       TagLib::MP4::CoverArtList covers = tag.item("covr").toCoverArtList();
       covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::BMP, TagLib::ByteVector(70000, 'b')));
       tag.setItem("covr", covers);
     },
     true, true},
    // The chunk offset tables lie after the ilst and move with it.
    {"UdtaBeforeTrak", "w_minute.m4a",
     [](std::vector<Box>& b) {
       many_chunks_first(b);
       std::vector<Box>& moov = find_box(b, {"moov"})->kids;
       const Box udta = *find_box(moov, {"udta"});
       remove_box(moov, "udta");
       moov.insert(moov.begin(), udta);
     },
     nullptr},
    // A tag with a 4 MiB comment, whose room a shorter one fits into.
    {"RoomForTheText", "w_tone_faststart.m4a", nullptr, long_comment},
    // Fragments carry base offsets of their own: the texts go through TagLib.
    {"Fragmented", "w_tone_faststart.m4a",
     [](std::vector<Box>& b) {
       Box moof;
       moof.type = "moof";
       moof.container = true;
       Box mfhd;
       mfhd.type = "mfhd";
       mfhd.body = std::string(8, '\0');
       moof.kids.push_back(mfhd);
       b.push_back(moof);
     },
     nullptr, false},
};

const Layout& layout_named(std::string_view name) {
  for (const Layout& layout : kLayouts) {
    if (layout.name == name) return layout;
  }
  return kLayouts[0];
}

const std::vector<ChangeSet>& change_sets() {
  static const std::vector<ChangeSet> sets = {
      {"Title", {{TagField::Title, long_text(1536 * 1024, 't')}}},
      {"TitleAndComment", {{TagField::Title, long_text(1536 * 1024, 't')}, {TagField::Comment, long_text(kLongTextBytes, 'd')}}},
      {"TitleArtistCover", {{TagField::Title, long_text(1536 * 1024, 't')}, {TagField::Artist, "Short"}}, true},
      // Only the covers the file holds are stood in.
      {"ShortTitle", {{TagField::Title, "A short title"}}},
      {"CoverReplaced", {{TagField::Title, "A short title"}}, true, true},
  };
  return sets;
}

using LayoutAndChange = std::tuple<Layout, ChangeSet>;

class Mp4StandInsLayout : public testing::TestWithParam<LayoutAndChange> {};

TEST_P(Mp4StandInsLayout, WritesTheBytesTagLibsSaveWrites) {
  const auto& [layout, set] = GetParam();
  TempDir dir;
  const fs::path start = make_file(layout, dir.path());
  const fs::path ours = dir / "ours.m4b";
  const fs::path theirs = dir / "theirs.m4b";
  fs::copy_file(start, ours);
  fs::copy_file(start, theirs);

  ASSERT_EQ(save_with_model(ours, set), "");
  save_change_with_taglib(theirs, set);
  const std::string written = read_file(ours);
  const std::string expected = read_file(theirs);
  EXPECT_NE(written, read_file(start));
  ASSERT_EQ(written.size(), expected.size());
  const auto differ = std::mismatch(written.begin(), written.end(), expected.begin());
  EXPECT_TRUE(differ.first == written.end()) << "first difference at byte " << (differ.first - written.begin());

  // Whether the texts took the way around TagLib, judged on the same change.
  DirectSave direct(start);
  for (const Change& change : set.changes) direct.set(change.field, change.value);
  if (set.remove_covers) remove_pictures(direct.tag, [](int) { return true; });
  if (set.add_cover) add_picture(direct.tag, CoverPicture{3, "image/jpeg", "", cover_bytes()});
  ASSERT_EQ(direct.save(), std::nullopt);
  const bool long_text = std::any_of(set.changes.begin(), set.changes.end(),
                                     [](const Change& c) { return c.value.size() >= kLongTextBytes; });
  EXPECT_EQ(direct.texts.placed(), layout.places && (long_text || layout.covers));
  EXPECT_EQ(direct.texts.covers_stood_in(), layout.places && layout.covers && !set.add_cover);
  EXPECT_TRUE(direct.staged_bytes() == expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Mp4StandInsLayout,
                         testing::Combine(testing::ValuesIn(kLayouts), testing::ValuesIn(change_sets())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// mutagen, an independent reader, finds the texts, the other items and the audio.
TEST(Mp4StandIns, MutagenReadsTheTextsBack) {
  if (debian_python().empty()) GTEST_SKIP() << "Debian's python3 with mutagen is not installed";
  TempDir dir;
  for (const Layout* layout : {&layout_named("ManyChunksMoovFirst"), &layout_named("NoUdta")}) {
    SCOPED_TRACE(layout->name);
    const fs::path path = make_file(*layout, dir.path());
    const std::string audio = audio_md5(path);
    const ChangeSet& set = change_sets()[1];
    ASSERT_EQ(save_with_model(path, set), "");
    const Json tags = read_tags(path, "mp4");
    EXPECT_TRUE(tags.value("title", Json()) == set.changes[0].value);
    EXPECT_TRUE(tags.value("comment", Json()) == set.changes[1].value);
    EXPECT_EQ(audio_md5(path), audio);
    EXPECT_FALSE(audio.empty());
    fs::remove(path);
  }
}

// Files made by other programs, with covers: a title change writes the bytes TagLib's own save
// writes, or fails as before, never for a layout the stand-ins cannot be placed in. The shared
// corpus beside the source tree is included when it is there.
TEST(Mp4StandIns, CorpusFilesWithCoversSaveAsTagLibSaves) {
  TempDir dir;
  int compared = 0;
  for (const fs::path& path : corpus_files({".m4a", ".m4b", ".mp4"})) {
    {
      TagLib::FileStream stream(path.c_str(), true);
      TagLib::MP4::File file(&stream, true, TagLib::AudioProperties::Average);
      if (!file.isValid() || file.tag() == nullptr || !file.tag()->contains("covr")) continue;
    }
    const ChangeSet set{"Title", {{TagField::Title, "A new title"}}};
    compared += saves_as_taglib_saves(
        path, dir.path(), [&](const fs::path& copy) { return save_with_model(copy, set); },
        [&](const fs::path& copy) { save_change_with_taglib(copy, set); }, "cannot be placed in");
  }
  EXPECT_GT(compared, 0);
}

// A writer whose lenient read failed reads the file again without its tags; the stand-ins of
// the first read belong to content that is gone.
TEST(Mp4StandIns, SecondReadStartsFromTheFileAsItIs) {
  TempDir dir;
  const fs::path path = make_file(layout_named("MoovFirstCoverNarrator"), dir.path());
  auto opened = TagModel::open(path.string());
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<TagModel>>(opened));
  TagModel& model = *std::get<std::unique_ptr<TagModel>>(opened);
  ASSERT_EQ(model.read(true), std::nullopt);
  ASSERT_EQ(model.read(false), std::nullopt);
  model.add_tag(TagKind::Mp4Ilst);
  model.set_field(TagField::Title, "Only this");
  EXPECT_EQ(model.save(), std::nullopt);
}

// On a file system that shares extents, the commit rounds the growth up to whole blocks with
// a free atom after moov and moves the chunk offsets once more: the check finds the audio where
// they point, and the file reads as the plain copy does.
TEST(Mp4StandIns, SharedExtentsKeepTheAudioWhereTheChunkOffsetsPoint) {
  TempDir dir;
  const MountedImage image(dir.path(), "mkfs.xfs -q -f -m reflink=1");
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  // A new tag, whose growth is no whole number of blocks.
  const fs::path source = make_file(layout_named("NoUdta"), dir.path());
  const fs::path shared = image.path() / "book.m4b";
  const fs::path copied = dir / "book.m4b";
  fs::copy_file(source, shared);
  fs::copy_file(source, copied);
  const auto old_last_byte = physical_address(shared, fs::file_size(shared) - 1);
  ASSERT_TRUE(old_last_byte);

  const ChangeSet& set = change_sets()[1];
  ASSERT_EQ(save_with_model(shared, set), "");
  ASSERT_EQ(save_with_model(copied, set), "");
  EXPECT_EQ(physical_address(shared, fs::file_size(shared) - 1), old_last_byte);
  EXPECT_GT(fs::file_size(shared), fs::file_size(copied));
  EXPECT_EQ(audio_md5(shared), audio_md5(source));
  if (!debian_python().empty()) {
    const Json tags = read_tags(shared, "mp4");
    EXPECT_TRUE(tags == read_tags(copied, "mp4"));
    EXPECT_TRUE(tags.value("title", Json()) == set.changes[0].value);
  }
}

// TagLib reads an MP4 text only up to a NUL in it: a long text with one fails the check as a
// short one does, and the file stays as it was.
TEST(Mp4StandIns, TextWithNulFailsAsAShortOneDoes) {
  TempDir dir;
  const fs::path path = make_file(layout_named("MoovFirstCoverNarrator"), dir.path());
  const std::string before = read_file(path);
  for (const size_t length : {size_t(10), kLongTextBytes}) {
    SCOPED_TRACE(length);
    const ChangeSet set{"Nul", {{TagField::Title, long_text(length, 'n') + std::string(1, '\0') + "after"}}};
    EXPECT_EQ(save_with_model(path, set), "The saved tag did not read back with the values written");
    EXPECT_TRUE(read_file(path) == before);
  }
}

// The check after the save reads the file's own bytes: each fault below would have been
// committed by a check that trusted how the bytes were made.
struct Fault {
  const char* name;
  // Changes the staged bytes, given them and the long title in them.
  std::function<void(TransactionStream&, const std::string& staged, const std::string& title)> inflict;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class Mp4StandInsCheck : public testing::TestWithParam<Fault> {};

TEST_P(Mp4StandInsCheck, RefusesStagedBytesThatAreWrong) {
  TempDir dir;
  const fs::path path = make_file(layout_named("ManyChunksMoovFirst"), dir.path());
  const std::string title = long_text(1536 * 1024, 't');
  DirectSave save(path);
  save.set(TagField::Title, title);
  ASSERT_EQ(save.save(), std::nullopt);
  ASSERT_NE(save.texts.checked_view(save.staged, save.original), nullptr);
  GetParam().inflict(save.staged, save.staged_bytes(), title);
  EXPECT_EQ(save.texts.checked_view(save.staged, save.original), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mp4StandInsCheck,
    testing::Values(
        Fault{"PayloadByte",
              [](TransactionStream& s, const std::string& bytes, const std::string& title) {
                s.insert(TagLib::ByteVector("#"), bytes.find(title) + 1000, 1);
              }},
        Fault{"PayloadCutShort",
              [](TransactionStream& s, const std::string& bytes, const std::string& title) {
                s.removeBlock(bytes.find(title) + title.size() - 1, 1);
              }},
        // As a save that moved the audio by one byte more than the chunk offsets would leave it.
        Fault{"ChunkOffsetsOffByOne",
              [](TransactionStream& s, const std::string& bytes, const std::string&) {
                const size_t entries = bytes.find("stco") + 12;
                for (uint32_t i = 0; i < box_be32(bytes, entries - 4); ++i) {
                  const size_t at = entries + 4 * i;
                  s.insert(TagLib::ByteVector::fromUInt(box_be32(bytes, at) + 1), at, 4);
                }
              }},
        // A cover, stood in during the save, put back with one byte wrong.
        Fault{"CoverByte",
              [](TransactionStream& s, const std::string& bytes, const std::string&) {
                s.insert(TagLib::ByteVector("#"), bytes.find("covr") + 8 + 16 + 100, 1);
              }},
        Fault{"IlstSize",
              [](TransactionStream& s, const std::string& bytes, const std::string&) {
                const size_t ilst = bytes.find("ilst") - 4;
                s.insert(TagLib::ByteVector::fromUInt(box_be32(bytes, ilst) - 1), ilst, 4);
              }}),
    [](const auto& info) { return std::string(info.param.name); });

// The values are placed only into a save that looks as the placement says TagLib's would.
TEST(Mp4StandIns, PlacesNothingIntoASaveLaidOutOtherwise) {
  TempDir dir;
  const fs::path path = make_file(layout_named("MoovFirstCoverNarrator"), dir.path());
  const std::string title = long_text(kLongTextBytes, 't');
  const std::vector<std::pair<const char*, std::function<void(TransactionStream&)>>> faults = {
      {"a byte more at the end", [](TransactionStream& s) { s.insert(TagLib::ByteVector("x"), s.length(), 0); }},
      {"the stand-in changed",
       [](TransactionStream& s) {
         const TagLib::ByteVector bytes = s.read_at(0, static_cast<unsigned long>(s.length()));
         s.insert(TagLib::ByteVector("X"), static_cast<unsigned long>(bytes.find("vornelle:long-text")), 1);
       }},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    DirectSave save(path);
    save.set(TagField::Title, title);
    EXPECT_EQ(save.save(fault), "The MP4 tag was saved in a layout its long texts or covers cannot be placed in");
  }
}

// The view shows the rest of the tag as saved, and the title as its stand-in.
TEST(Mp4StandIns, ViewShowsTheStandInAndTheRestOfTheTag) {
  TempDir dir;
  const fs::path path = make_file(layout_named("MoovFirstCoverNarrator"), dir.path());
  const std::string title = long_text(1536 * 1024, 't');
  DirectSave save(path);
  save.set(TagField::Title, title);
  save.set(TagField::Artist, "Short");
  ASSERT_EQ(save.save(), std::nullopt);
  const std::unique_ptr<TagLib::IOStream> view = save.texts.checked_view(save.staged, save.original);
  ASSERT_NE(view, nullptr);
  TagLib::MP4::File file(view.get(), true, TagLib::AudioProperties::Average);
  ASSERT_TRUE(file.isValid());
  const std::string shown(save.texts.shown_text(TagField::Title, title));
  EXPECT_NE(shown, title);
  EXPECT_EQ(file.tag()->item("\251nam").toStringList().front().to8Bit(true), shown);
  EXPECT_EQ(file.tag()->item("\251ART").toStringList().front().to8Bit(true), "Short");
  EXPECT_EQ(file.tag()->item("----:com.apple.iTunes:NARRATOR").toStringList().front().to8Bit(true), "A Reader");
  EXPECT_EQ(file.tag()->item("covr").toCoverArtList().size(), 1u);
  EXPECT_EQ(save.texts.shown_text(TagField::Artist, "Short"), "Short");
}

}  // namespace
}  // namespace vornelle::test
