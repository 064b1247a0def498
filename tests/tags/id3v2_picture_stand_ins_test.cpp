#include "tags/id3v2_picture_stand_ins.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfilestream.h>

#include "support/save_comparison.h"
#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/id3v2_utf8_frame.h"
#include "tags/tag_access.h"
#include "tags/tag_model.h"
#include "tags/transaction_stream.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// `size` bytes that no two pictures share.
std::string picture_bytes(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
  return bytes;
}

void add_apic(TagLib::ID3v2::Tag& tag, TagLib::ID3v2::AttachedPictureFrame::Type type, const std::string& description,
              TagLib::String::Type encoding, const std::string& bytes) {
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setTextEncoding(encoding);
  frame->setMimeType("image/jpeg");
  frame->setType(type);
  frame->setDescription(TagLib::String(description, TagLib::String::UTF8));
  frame->setPicture(TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size())));
  tag.addFrame(frame);
}

// A test file: an FFmpeg fixture given pictures (and more) by TagLib, saved as `version`.
struct Source {
  const char* name;
  const char* fixture;
  int version;
  std::function<void(TagLib::MPEG::File&)> tag;
  bool stands_in = true;  // whether any picture is stood in for
};

void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

fs::path make_file(const Source& source, const fs::path& dir) {
  const fs::path path = copy_fixture(source.fixture, dir, std::string("start") + fs::path(source.fixture).extension().string());
  TagLib::FileStream stream(path.c_str(), false);
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true);
  source.tag(file);
  file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone,
            source.version == 3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4);
  return path;
}

using Type = TagLib::ID3v2::AttachedPictureFrame::Type;

const Source kSources[] = {
    {"V23FrontAndBack", "w_tone.mp3", 3,
     [](TagLib::MPEG::File& f) {
       add_apic(*f.ID3v2Tag(true), Type::FrontCover, "", TagLib::String::Latin1, picture_bytes(70000, 'a'));
       add_apic(*f.ID3v2Tag(true), Type::BackCover, "back", TagLib::String::Latin1, picture_bytes(3000, 'b'));
     }},
    {"V24Utf16Description", "w_tone.mp3", 4,
     [](TagLib::MPEG::File& f) {
       add_apic(*f.ID3v2Tag(true), Type::FrontCover, "Cover \xC3\xA9", TagLib::String::UTF16, picture_bytes(40000, 'c'));
     }},
    // A 2.4 frame whose description keeps it over 127 bytes is read as it is; the other is stood in.
    {"V24LongDescription", "w_tone.mp3", 4,
     [](TagLib::MPEG::File& f) {
       add_apic(*f.ID3v2Tag(true), Type::FrontCover, std::string(200, 'd'), TagLib::String::Latin1, picture_bytes(9000, 'e'));
       add_apic(*f.ID3v2Tag(true), Type::Artist, "", TagLib::String::UTF8, picture_bytes(5000, 'f'));
     }},
    {"ApeAndId3v1Tails", "w_tone.mp3", 4,
     [](TagLib::MPEG::File& f) {
       add_apic(*f.ID3v2Tag(true), Type::FrontCover, "", TagLib::String::Latin1, picture_bytes(20000, 'g'));
       f.APETag(true)->setTitle("In the APE tag");
       f.ID3v1Tag(true)->setTitle("In ID3v1");
     }},
    {"AdtsWithPicture", "w_tone.aac", 4,
     [](TagLib::MPEG::File& f) {
       add_apic(*f.ID3v2Tag(true), Type::FrontCover, "", TagLib::String::Latin1, picture_bytes(20000, 'h'));
     }},
    {"NoPicture", "w_tone.mp3", 3, [](TagLib::MPEG::File& f) { f.ID3v2Tag(true)->setTitle("Old"); }, false},
};

struct Change {
  const char* name;
  std::string title;
  bool replace_front_cover = false;
};

void PrintTo(const Change& change, std::ostream* os) { *os << change.name; }

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"Title", "A new title"},
      {"LongTitle", std::string(kLongTextBytes + 10, 't')},
      {"TitleAndFrontCover", "A new title", true},
  };
  return all;
}

const CoverPicture& new_cover() {
  static const CoverPicture cover{3, "image/jpeg", "", picture_bytes(12000, 'n')};
  return cover;
}

ContainerKind kind_of(const fs::path& path) {
  return path.extension() == ".aac" ? ContainerKind::Aac : ContainerKind::Mpeg;
}

// The change through the writer's tag model; its error text, "" on success.
std::string save_with_model(const fs::path& path, const Change& change) {
  auto opened = TagModel::open(path.string());
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  TagModel& model = *std::get<std::unique_ptr<TagModel>>(opened);
  if (auto error = model.read(true)) return *error;
  if (!model.find_tag(TagKind::Id3v2)) model.add_tag(TagKind::Id3v2);
  model.set_field_borrowed(TagField::Title, change.title);
  if (change.replace_front_cover) {
    model.remove_pictures([](int type) { return type == 3; });
    model.add_picture(new_cover());
  }
  return model.save().value_or("");
}

// The same change saved by TagLib from the file as it is, with the writer's save settings.
void save_with_taglib(const fs::path& path, const Change& change) {
  TagLib::FileStream stream(path.c_str(), false);
  TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true);
  const TargetTag tag = find_target_tag(file, kind_of(path), TagKind::Id3v2, true);
  set_text_field(tag, TagField::Title, change.title);
  if (change.replace_front_cover) {
    remove_pictures(tag, [](int type) { return type == 3; });
    ASSERT_EQ(add_picture(tag, new_cover()), std::nullopt);
  }
  ASSERT_TRUE(save_target(file, kind_of(path), tag));
}

class Id3v2PictureStandInsWrite : public testing::TestWithParam<std::tuple<Source, Change>> {};

TEST_P(Id3v2PictureStandInsWrite, WritesTheBytesTagLibsSaveWrites) {
  const auto& [source, change] = GetParam();
  TempDir dir;
  const fs::path start = make_file(source, dir.path());
  const fs::path ours = dir / ("ours" + start.extension().string());
  const fs::path theirs = dir / ("theirs" + start.extension().string());
  fs::copy_file(start, ours);
  fs::copy_file(start, theirs);
  {
    FdStream original(start.string());
    TransactionStream staged(original);
    EXPECT_EQ(Id3v2PictureStandIns().stand_in(staged, original), source.stands_in);
  }

  ASSERT_EQ(save_with_model(ours, change), "");
  save_with_taglib(theirs, change);
  const std::string written = read_file(ours);
  EXPECT_NE(written, read_file(start));
  EXPECT_TRUE(written == read_file(theirs));
}

INSTANTIATE_TEST_SUITE_P(Cases, Id3v2PictureStandInsWrite,
                         testing::Combine(testing::ValuesIn(kSources), testing::ValuesIn(changes())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Files made by other programs, with pictures: a title change writes the bytes TagLib's own
// save writes, or fails as before, never for a tag its pictures cannot be put back in. The
// shared corpus beside the source tree is included when it is there.
TEST(Id3v2PictureStandIns, CorpusFilesWithPicturesSaveAsTagLibSaves) {
  TempDir dir;
  int compared = 0;
  for (const fs::path& path : corpus_files({".mp3"})) {
    {
      FdStream original(path.string());
      TransactionStream staged(original);
      if (!original.isOpen() || !Id3v2PictureStandIns().stand_in(staged, original)) continue;
      // The writer keeps the room of an ID3v2 tag stacked after the first, which TagLib's
      // save drops: such a file is written differently on purpose.
      const TagLib::ByteVector header = original.read_at(0, 10);
      const long end = 10 + ((header[6] & 0x7F) << 21 | (header[7] & 0x7F) << 14 | (header[8] & 0x7F) << 7 | (header[9] & 0x7F));
      if (original.read_at(end, 3) == "ID3") continue;
    }
    const Change change{"Title", "A new title"};
    compared += saves_as_taglib_saves(
        path, dir.path(), [&](const fs::path& copy) { return save_with_model(copy, change); },
        [&](const fs::path& copy) { save_with_taglib(copy, change); }, "cannot be put back");
  }
  EXPECT_GT(compared, 0);
}

// The check reads the images back from the staged tag's own sizes: an image put back wrong fails it.
TEST(Id3v2PictureStandIns, CheckRefusesAnImagePutBackWrong) {
  TempDir dir;
  const fs::path path = make_file(kSources[0], dir.path());
  FdStream original(path.string());
  TransactionStream staged(original);
  Id3v2PictureStandIns pictures;
  ASSERT_TRUE(pictures.stand_in(staged, original));
  ASSERT_EQ(pictures.put_back(staged), std::nullopt);
  ASSERT_TRUE(pictures.images_in_place(staged, original));
  const TagLib::ByteVector all = staged.read_at(0, 200000);
  const int image = all.find(TagLib::ByteVector(picture_bytes(64, 'a').data(), 64));
  ASSERT_GT(image, 0);
  staged.insert(TagLib::ByteVector("#"), static_cast<unsigned long>(image) + 5000, 1);
  EXPECT_FALSE(pictures.images_in_place(staged, original));
}

}  // namespace
}  // namespace vornelle::test
