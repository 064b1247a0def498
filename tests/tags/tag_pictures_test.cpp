// The first picture of each tag kind, written with TagLib and read back through the tag reader.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavpackfile.h>

#include "support/test_support.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using TagLib::ByteVector;

// kFirst marks the picture the reader should choose and kSecond the one it should pass over. The
// names do not give the order of writing: the FLAC block and the APE front cover are added after
// their rivals.
const std::string kFirst = "first picture bytes";
const std::string kSecond = "second picture bytes";

ByteVector bytes(const std::string& s) { return ByteVector(s.data(), static_cast<unsigned int>(s.size())); }

// The tag owns the frame after addFrame. Frames keep the order in which they are added, which the
// ID3v2 cases depend on.
void add_apic(TagLib::ID3v2::Tag& tag, const char* mime, const std::string& data,
              TagLib::ID3v2::AttachedPictureFrame::Type type) {
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType(mime);
  frame->setType(type);
  frame->setPicture(bytes(data));
  tag.addFrame(frame);
}

// The back cover stands ahead of the front cover and must be returned, so for ID3v2 the order in
// the file decides and not the picture type. The upper-case MIME type must come back exactly as
// stored.
void id3v2_two_pictures(const fs::path& path) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
  tag.removeFrames("APIC");
  add_apic(tag, "IMAGE/PNG", kFirst, TagLib::ID3v2::AttachedPictureFrame::BackCover);
  add_apic(tag, "image/jpeg", kSecond, TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
}

// The first picture has no data but is still a picture. The reader must return it with empty data
// and its own MIME type instead of moving on to the filled one.
void id3v2_empty_picture(const fs::path& path) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
  tag.removeFrames("APIC");
  add_apic(tag, "image/png", "", TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  add_apic(tag, "image/jpeg", kSecond, TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4);
}

// Returns a raw pointer that the caller must hand over; the addPicture calls below take ownership
// of it.
TagLib::FLAC::Picture* flac_picture(const char* mime, const std::string& data) {
  auto* picture = new TagLib::FLAC::Picture;
  picture->setMimeType(mime);
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  picture->setData(bytes(data));
  return picture;
}

// A METADATA_BLOCK_PICTURE comment added before the picture block: the block still wins.
void flac_block_and_comment(const fs::path& path) {
  TagLib::FLAC::File file(path.c_str());
  // Removes the fixture's own picture blocks, so the block added below is the first one.
  file.removePictures();
  file.xiphComment(true)->addPicture(flac_picture("image/gif", kSecond));
  file.addPicture(flac_picture("image/tiff", kFirst));
  file.save();
}

// Both pictures are appended to the comment, so kFirst is expected first on the footing that the
// fixture's comment holds no picture of its own.
void ogg_comment_picture(const fs::path& path) {
  TagLib::Ogg::Vorbis::File file(path.c_str());
  file.tag()->addPicture(flac_picture("image/bmp", kFirst));
  file.tag()->addPicture(flac_picture("image/png", kSecond));
  file.save();
}

// A cover whose format is unknown still counts as the first picture. Its bytes are returned
// without a MIME type, and the PNG behind it is not preferred for having one.
void mp4_unknown_format_first(const fs::path& path) {
  TagLib::MP4::File file(path.c_str());
  TagLib::MP4::CoverArtList covers;
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, bytes(kFirst)));
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, bytes(kSecond)));
  // setItem replaces the whole cover list, including any cover the fixture had.
  file.tag()->setItem("covr", covers);
  file.save();
}

void mp4_gif(const fs::path& path) {
  TagLib::MP4::File file(path.c_str());
  TagLib::MP4::CoverArtList covers;
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::GIF, bytes(kFirst)));
  file.tag()->setItem("covr", covers);
  file.save();
}

// An APE cover is a binary item made of a file name, a zero byte and the image. Only the part
// behind the zero byte should come back as data. No MIME type is expected either, so the ".jpg" in
// the name must not be turned into one.
void set_ape_cover(TagLib::APE::Tag& tag, const char* key, const std::string& data) {
  tag.setItem(key, TagLib::APE::Item(key, ByteVector("name.jpg") + ByteVector(1, '\0') + bytes(data), true));
}

// "Cover Art (Back)" sorts before "(Front)", yet the front cover comes first.
void ape_back_and_front(const fs::path& path) {
  TagLib::WavPack::File file(path.c_str());
  set_ape_cover(*file.APETag(true), "Cover Art (Back)", kSecond);
  set_ape_cover(*file.APETag(true), "Cover Art (Front)", kFirst);
  file.save();
}

// Without a front cover set here, a cover of another kind must still be found.
void ape_artist_only(const fs::path& path) {
  TagLib::WavPack::File file(path.c_str());
  set_ape_cover(*file.APETag(true), "Cover Art (Artist)", kFirst);
  file.save();
}

// A `mime_type` of nullopt expects that the reader reports no type, which is different from an
// empty string.
struct PictureCase {
  const char* name;
  const char* fixture;
  void (*tag)(const fs::path&);
  std::optional<std::string> mime_type;
  std::string data;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class TagPictures : public testing::TestWithParam<PictureCase> {};

TEST_P(TagPictures, TakesTheFirstPictureOfThePrimaryTag) {
  const PictureCase& c = GetParam();
  test::TempDir dir;
  const fs::path path = test::copy_fixture(c.fixture, dir.path());
  c.tag(path);
  const std::optional<TagReadResult> result = read_tags(path.string(), true);
  // Both levels are checked before use: the file must be readable and its tag must hold a picture.
  ASSERT_TRUE(result && result->first_picture);
  EXPECT_EQ(result->first_picture->mime_type, c.mime_type);
  EXPECT_EQ(result->first_picture->data, c.data);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TagPictures,
    testing::Values(PictureCase{"id3v2_file_order_mime_as_stored", "extract.mp3", id3v2_two_pictures, "IMAGE/PNG", kFirst},
                    PictureCase{"id3v2_empty_first_picture", "extract.mp3", id3v2_empty_picture, "image/png", ""},
                    PictureCase{"flac_block_before_comment", "extract.flac", flac_block_and_comment, "image/tiff", kFirst},
                    PictureCase{"ogg_comment_field_order", "extract.ogg", ogg_comment_picture, "image/bmp", kFirst},
                    PictureCase{"mp4_unknown_format_has_no_mime", "extract.m4a", mp4_unknown_format_first,
                                std::nullopt, kFirst},
                    PictureCase{"mp4_gif_format", "extract.m4a", mp4_gif, "image/gif", kFirst},
                    PictureCase{"ape_front_cover_first", "extract.wv", ape_back_and_front, std::nullopt, kFirst},
                    PictureCase{"ape_other_cover", "extract.wv", ape_artist_only, std::nullopt, kFirst}),
    [](const testing::TestParamInfo<PictureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
