#include "tags/fd_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/xiphcomment.h>

#include "support/test_support.h"
#include "tags/input_guard.h"
#include "tags/open_tag_file.h"
#include "tags/picture_stubs.h"

namespace vornelle {
namespace {

std::string as_string(const TagLib::ByteVector& bytes) { return std::string(bytes.data(), bytes.size()); }

// Small reads come from a window read ahead, large ones straight from the file; mixed in any
// order, near the end and across window edges, they give exactly the file's bytes.
TEST(FdStream, ReadsGiveTheFilesBytesWhateverTheirSizeAndOrder) {
  test::TempDir dir;
  std::string content(20000, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  const auto path = dir.path() / "a.bin";
  test::write_file(path, content);
  FdStream stream(path.string());
  ASSERT_TRUE(stream.isOpen());
  for (int i = 0; i < 2000; ++i) {
    const long offset = static_cast<long>(random() % (content.size() + 10));
    const unsigned long length = random() % 4 == 0 ? random() % 9000 : random() % 300;
    const std::string expected = offset < static_cast<long>(content.size()) ? content.substr(offset, length) : "";
    ASSERT_EQ(as_string(stream.read_at(offset, length)), expected) << offset << "+" << length;
  }
  stream.seek(19990);
  EXPECT_EQ(as_string(stream.readBlock(8)), content.substr(19990, 8));
  EXPECT_EQ(as_string(stream.readBlock(8)), content.substr(19998));
  EXPECT_EQ(stream.error(), 0);
}

TEST(FdStream, AFileCutShortAfterOpeningIsAnError) {
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, std::string(10000, 'x'));
  FdStream stream(path.string());
  ASSERT_EQ(as_string(stream.read_at(0, 8)), "xxxxxxxx");
  ASSERT_EQ(::truncate(path.c_str(), 6000), 0);
  EXPECT_EQ(as_string(stream.read_at(5990, 8)), "xxxxxxxx");  // still there
  EXPECT_EQ(stream.error(), EIO) << "the window ahead ran into the new end";
  EXPECT_EQ(stream.read_at(7000, 8).size(), 0u);
}

// The file opens without waiting on a FIFO, then reads like any descriptor: blocking, and
// closed in a child.
TEST(FdStream, DescriptorOfARegularFileIsBlockingAndCloseOnExec) {
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, "abc");
  FdStream stream(path.string());
  ASSERT_EQ(stream.error(), 0);
  const int flags = ::fcntl(stream.fd(), F_GETFL);
  ASSERT_GE(flags, 0);
  EXPECT_EQ(flags & O_NONBLOCK, 0);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(stream.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::string bytes(n, '\0');
  std::mt19937 random(seed);
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string atom(const std::string& type, const std::string& body) { return be32(8 + body.size()) + type + body; }

// A file laid out like a tagged audio file, and the reads a tag reader makes on it, in order.
struct Layout {
  std::string name;
  std::string content;
  std::vector<std::pair<long, unsigned long>> reads;
  long needed = 0;  // the bytes those reads cover
  int max_fetches = 0;
};

Layout id3v2_layout_of(const char* name, long tag) {
  Layout l{name, {}, {}, 0, 3};
  std::string header("ID3\x03\x00\x00", 6);
  for (int shift : {21, 14, 7, 0}) header += static_cast<char>((tag >> shift) & 0x7F);
  l.content = header + random_bytes(tag, 1) + random_bytes(200000, 2) + "TAG" + std::string(125, 'x');
  const long size = static_cast<long>(l.content.size());
  l.reads = {{0, 10}, {10, tag}, {10 + tag, 4100}, {10 + tag, 1024}, {10 + tag - 10, 10}, {size - 128, 128}, {size - 160, 32}};
  l.needed = 10 + tag + 4100 + 160;
  return l;
}

Layout id3v2_layout() { return id3v2_layout_of("id3v2_mp3", 300000); }
// Little is fetched past a small tag: the frames that readers look at next are small too.
Layout small_id3v2_layout() { return id3v2_layout_of("small_id3v2_mp3", 2000); }

Layout flac_layout() {
  Layout l{"flac_chain", "fLaC", {}, 0, 2};
  auto block = [&](int type, bool last, size_t length, uint32_t seed) {
    l.reads.push_back({static_cast<long>(l.content.size()), 4});
    l.content += static_cast<char>(type | (last ? 0x80 : 0));
    l.content += be32(static_cast<uint32_t>(length)).substr(1);
    l.reads.push_back({static_cast<long>(l.content.size()), length});
    l.content += random_bytes(length, seed);
  };
  l.reads.push_back({0, 4});
  block(0, false, 34, 3);
  block(6, false, 250000, 4);
  block(4, false, 500, 5);
  block(1, true, 100, 6);
  l.needed = static_cast<long>(l.content.size());
  l.reads.push_back({l.needed, 8192});  // the first audio frames
  l.content += random_bytes(400000, 7);
  return l;
}

Layout mp4_layout() {
  Layout l{"mp4_udta", {}, {}, 0, 4};
  const std::string ilst = atom("ilst", atom("\xa9nam", random_bytes(40, 8)) + atom("covr", random_bytes(200000, 9)));
  const std::string udta = atom("udta", atom("meta", std::string(4, '\0') + atom("hdlr", random_bytes(25, 10)) + ilst));
  const std::string trak = atom("trak", random_bytes(600000, 11));
  l.content = atom("ftyp", "M4B 0000") + atom("moov", atom("mvhd", random_bytes(100, 12)) + trak + udta) +
              atom("mdat", random_bytes(1000000, 13));
  // Headers first, as the guard walks them, then the bodies, as TagLib reads them.
  const long moov = 16, trak_at = moov + 8 + 108, udta_at = trak_at + static_cast<long>(trak.size());
  const long meta = udta_at + 8, hdlr = meta + 12, ilst_at = hdlr + 33, nam = ilst_at + 8, covr = nam + 48;
  const long mdat = udta_at + static_cast<long>(udta.size());
  for (long header : {0L, moov, moov + 8, trak_at, udta_at, meta, hdlr, ilst_at, nam, covr, mdat}) l.reads.push_back({header, 8});
  l.reads.push_back({nam + 8, 40});
  l.reads.push_back({covr + 8, 200000});
  l.needed = 4096 + static_cast<long>(udta.size()) + 8;
  return l;
}

class FdStreamLayout : public testing::TestWithParam<Layout (*)()> {};

// A reader that walks a structure piece by piece costs one system call per region, and the
// bytes fetched stay close to the bytes it needs.
TEST_P(FdStreamLayout, ReadsEachRegionOnceAndLittleMore) {
  const Layout layout = GetParam()();
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, layout.content);
  FdStream stream(path.string());
  for (const auto& [offset, length] : layout.reads) {
    ASSERT_EQ(as_string(stream.read_at(offset, length)), layout.content.substr(offset, length)) << offset;
  }
  EXPECT_LE(stream.fetches(), layout.max_fetches);
  EXPECT_LE(stream.fetched_bytes(), layout.needed * 5 / 4);
  EXPECT_EQ(stream.error(), 0);
}

// Whatever the cache holds, random mixed reads (headers, blocks, large runs, across region
// edges, past the end) give exactly the file's bytes, and the cache stays within a few MiB.
TEST_P(FdStreamLayout, RandomReadsGiveTheFilesBytes) {
  Layout layout = GetParam()();
  layout.content += random_bytes(6 << 20, 14);  // more than the cache may hold
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, layout.content);
  FdStream stream(path.string());
  std::mt19937 random(15);
  const long size = static_cast<long>(layout.content.size());
  long offset = 0;
  for (int i = 0; i < 3000; ++i) {
    if (random() % 3 != 0) offset = static_cast<long>(random() % (size + 10));  // else go on from the last read
    const unsigned pick = random() % 10;
    const unsigned long length = pick < 5 ? random() % 33 : pick < 9 ? random() % 70000 : random() % 3000000;
    const std::string expected = offset < size ? layout.content.substr(offset, length) : "";
    ASSERT_EQ(as_string(stream.read_at(offset, length)), expected) << offset << "+" << length;
    offset += static_cast<long>(length);
    ASSERT_LE(stream.cached_bytes(), 5L << 20);
  }
  EXPECT_EQ(stream.error(), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FdStreamLayout, testing::Values(&id3v2_layout, &small_id3v2_layout, &flac_layout, &mp4_layout),
                         [](const testing::TestParamInfo<Layout (*)()>& info) { return info.param().name; });

// A file cut inside a structure the cache fetches whole still gives the bytes before the cut
// and reports EIO.
// bytes_at gives what a seek and a read give and leaves the position where they leave it,
// showing bytes that one cached region holds in place instead of copying them.
TEST(FdStream, BytesAtGiveTheBytesOfASeekAndAReadShowingCachedOnesInPlace) {
  const Layout layout = id3v2_layout();
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, layout.content);
  FdStream viewed(path.string());
  FdStream copied(path.string());
  ASSERT_EQ(as_string(viewed.read_at(0, 10)), layout.content.substr(0, 10));
  const StreamBytes tag = viewed.bytes_at(10, 300000);  // declared by the header just read
  EXPECT_TRUE(tag.shown.has_value());
  EXPECT_EQ(tag.bytes(), std::string_view(layout.content).substr(10, 300000));
  EXPECT_EQ(viewed.tell(), 300010);
  std::mt19937 random(16);
  const long size = static_cast<long>(layout.content.size());
  for (int i = 0; i < 2000; ++i) {
    const long offset = static_cast<long>(random() % (size + 20)) - 10;
    const unsigned pick = random() % 10;
    const unsigned long length = pick < 4 ? random() % 33 : pick < 9 ? random() % 70000 : random() % 600000;
    const StreamBytes bytes = viewed.bytes_at(offset, length);
    const TagLib::ByteVector expected = read_at(static_cast<TagLib::IOStream&>(copied), offset, length);
    ASSERT_EQ(std::string(bytes.bytes()), as_string(expected)) << offset << "+" << length;
    ASSERT_EQ(viewed.tell(), copied.tell()) << offset << "+" << length;
  }
  EXPECT_EQ(viewed.error(), 0);
}

TEST(FdStream, AFileCutInsideADeclaredStructureIsAnError) {
  const Layout layout = id3v2_layout();
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, layout.content);
  FdStream stream(path.string());
  ASSERT_EQ(as_string(stream.read_at(0, 10)), layout.content.substr(0, 10));
  ASSERT_EQ(::truncate(path.c_str(), 100000), 0);
  EXPECT_EQ(as_string(stream.read_at(50000, 1000)), layout.content.substr(50000, 1000));
  EXPECT_EQ(stream.error(), EIO);
  EXPECT_EQ(stream.read_at(200000, 1000).size(), 0u);
}

// A picture of many megabytes goes straight to its reader, not through the cache.
TEST(FdStream, LargeReadsBypassTheCache) {
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  const std::string content = random_bytes(8 << 20, 16);
  test::write_file(path, content);
  FdStream stream(path.string());
  ASSERT_EQ(as_string(stream.read_at(1 << 20, 6 << 20)), content.substr(1 << 20, 6 << 20));
  EXPECT_EQ(stream.cached_bytes(), 0);
  EXPECT_EQ(stream.fetched_bytes(), 6L << 20);
}

// Files whose tag holds a large picture between its texts, as taggers write them.
constexpr unsigned int kPictureBytes = 1500000;

TagLib::ByteVector picture_bytes() {
  const std::string bytes = "\xFF\xD8" + random_bytes(kPictureBytes - 2, 17);
  return TagLib::ByteVector(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// `text` bytes of comment come before the picture.
template <unsigned int text>
void tag_flac(const std::string& path) {
  TagLib::FLAC::File file(path.c_str());
  file.xiphComment(true)->setTitle("A title");
  file.xiphComment()->addField("DESCRIPTION", std::string(text, 'd'));
  auto* picture = new TagLib::FLAC::Picture;
  picture->setMimeType("image/jpeg");
  picture->setDescription("front");
  picture->setData(picture_bytes());
  file.addPicture(picture);
  file.save();
}

template <unsigned int text, TagLib::ID3v2::Version version = TagLib::ID3v2::v3>
void tag_mp3(const std::string& path) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
  tag.setTitle("A title");
  tag.setComment(std::string(text, 'c'));
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType("image/jpeg");
  frame->setPicture(picture_bytes());
  tag.addFrame(frame);
  tag.setArtist("An artist after the picture");
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, version);
}

// An ID3v2 tag with a picture in front of a FLAC stream with one.
void tag_flac_after_id3v2(const std::string& path) {
  tag_flac<100>(path);
  TagLib::FLAC::File file(path.c_str());
  file.ID3v2Tag(true)->setTitle("An ID3v2 title");
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType("image/jpeg");
  frame->setPicture(picture_bytes());
  file.ID3v2Tag()->addFrame(frame);
  file.save();
}

void tag_opus(const std::string& path) {
  TagLib::Ogg::Opus::File file(path.c_str());
  file.tag()->setTitle("A title");
  auto* picture = new TagLib::FLAC::Picture;
  picture->setMimeType("image/jpeg");
  picture->setData(picture_bytes());
  file.tag()->addPicture(picture);
  file.tag()->setArtist("An artist after the picture");
  file.save();
}

struct PictureFile {
  const char* name;
  const char* fixture;
  ContainerKind kind;
  void (*tag)(const std::string&);
  // A picture past the bytes first fetched costs a read and a little of its image.
  int extra_fetches = 0;
  long image_bytes_fetched = 4096;
};
void PrintTo(const PictureFile& file, std::ostream* out) { *out << file.name; }

// TagLib's tag and picture count, read through the view that cuts the pictures.
std::string reading(ContainerKind kind, TagLib::IOStream& stream) {
  std::unique_ptr<TagLib::File> file;
  std::string pictures;
  if (kind == ContainerKind::Flac) {
    auto* flac = new TagLib::FLAC::File(&stream, TagLib::ID3v2::FrameFactory::instance());
    file.reset(flac);
    pictures = std::to_string(flac->pictureList().size());
  } else if (kind == ContainerKind::OggOpus) {
    auto* opus = new TagLib::Ogg::Opus::File(&stream);
    file.reset(opus);
    if (opus->isValid()) pictures = std::to_string(opus->tag()->pictureList().size());
  } else {
    auto* mpeg = new TagLib::MPEG::File(&stream, TagLib::ID3v2::FrameFactory::instance());
    file.reset(mpeg);
    if (mpeg->ID3v2Tag()) pictures = std::to_string(mpeg->ID3v2Tag()->frameList("APIC").size());
  }
  if (!file->isValid()) return "invalid";
  return file->tag()->title().to8Bit(true) + "|" + file->tag()->artist().to8Bit(true) + "|" + pictures + "|" +
         std::to_string(file->audioProperties()->lengthInMilliseconds());
}

class FdStreamPictures : public testing::TestWithParam<PictureFile> {};

// A tag read that cuts the pictures fetches the tag around the image, in as few reads as with it.
TEST_P(FdStreamPictures, TheImageIsNotFetchedWhenTheViewCutsIt) {
  test::TempDir dir;
  const std::string path = test::copy_fixture(GetParam().fixture, dir.path()).string();
  GetParam().tag(path);
  const ContainerKind kind = GetParam().kind;
  auto read = [&](bool leave_unread, std::string& result) {
    FdStream stream(path);
    if (leave_unread) stream.leave_pictures_unread(kind);
    // The checks that read the file before TagLib does, as the tag reader makes them.
    EXPECT_TRUE(kind == ContainerKind::Mpeg ? sniff_mpeg(stream, false).matches : content_matches(kind, stream));
    EXPECT_EQ(refuse_hostile_input(kind, stream), std::nullopt);
    const std::unique_ptr<TagLib::IOStream> view = picture_stub_view(kind, stream);
    EXPECT_NE(view, nullptr);
    result = view ? reading(kind, *view) : "";
    EXPECT_EQ(stream.error(), 0);
    return std::pair{stream.fetches(), stream.fetched_bytes()};
  };
  std::string whole;
  std::string without_image;
  const auto [fetches_whole, bytes_whole] = read(false, whole);
  const auto [fetches, bytes] = read(true, without_image);
  EXPECT_EQ(without_image, whole);
  EXPECT_GE(bytes_whole, long{kPictureBytes});
  // The image's first bytes are still fetched, and the reads stay as few.
  EXPECT_LE(bytes, bytes_whole - long{kPictureBytes} + GetParam().image_bytes_fetched) << "fetched the image of " << bytes_whole;
  EXPECT_LE(fetches, fetches_whole + GetParam().extra_fetches) << bytes << " bytes";
}

// Leaving an MP4's pictures unread fetches no more than reading them: its readers walk only
// the atom headers at the head (the rest there is audio), so the head is fetched like any block.
TEST(FdStream, AnMp4WithPicturesUnreadFetchesNoMoreOfItsHead) {
  test::TempDir dir;
  const std::string path = test::copy_fixture("with_cover.m4b", dir.path()).string();  // moov after mdat
  auto checked = [&](bool leave_unread) {
    FdStream stream(path);
    if (leave_unread) stream.leave_pictures_unread(ContainerKind::Mp4);
    EXPECT_TRUE(content_matches(ContainerKind::Mp4, stream));
    EXPECT_EQ(refuse_hostile_input(ContainerKind::Mp4, stream), std::nullopt);
    EXPECT_EQ(stream.error(), 0);
    return std::pair{stream.fetches(), stream.fetched_bytes()};
  };
  const auto [fetches_whole, bytes_whole] = checked(false);
  const auto [fetches, bytes] = checked(true);
  EXPECT_LE(bytes, bytes_whole);
  EXPECT_LE(fetches, fetches_whole);
}

// Reads of any bytes, the skipped image's too, give the file's bytes.
TEST_P(FdStreamPictures, ReadsAroundTheSkippedImageGiveTheFilesBytes) {
  test::TempDir dir;
  const std::string path = test::copy_fixture(GetParam().fixture, dir.path()).string();
  GetParam().tag(path);
  const std::string content = test::read_file(path);
  const long size = static_cast<long>(content.size());
  std::mt19937 random(21);
  for (int file_read = 0; file_read < 20; ++file_read) {
    FdStream stream(path);
    stream.leave_pictures_unread(GetParam().kind);
    ASSERT_EQ(as_string(stream.read_at(0, 10)), content.substr(0, 10));
    for (int i = 0; i < 200; ++i) {
      const long offset = static_cast<long>(random() % 70000) + (random() % 2 ? 0 : static_cast<long>(random() % size));
      const unsigned long length = random() % 8 == 0 ? random() % 300000 : random() % 600;
      const std::string expected = offset < size ? content.substr(static_cast<size_t>(offset), length) : "";
      ASSERT_EQ(as_string(stream.read_at(offset, length)), expected) << offset << "+" << length;
    }
    EXPECT_EQ(stream.error(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FdStreamPictures,
                         testing::Values(PictureFile{"flac", "extract.flac", ContainerKind::Flac, &tag_flac<100>},
                                         PictureFile{"mp3", "tone.mp3", ContainerKind::Mpeg, &tag_mp3<100>},
                                         PictureFile{"mp3_id3v24", "tone.mp3", ContainerKind::Mpeg, &tag_mp3<100, TagLib::ID3v2::v4>},
                                         PictureFile{"flac_long_comment_first", "extract.flac", ContainerKind::Flac,
                                                     &tag_flac<40000>, 1, 20 << 10},
                                         PictureFile{"mp3_long_comment_first", "tone.mp3", ContainerKind::Mpeg,
                                                     &tag_mp3<40000>, 1, 20 << 10},
                                         PictureFile{"flac_after_id3v2", "extract.flac", ContainerKind::Flac,
                                                     &tag_flac_after_id3v2, 1, 8 << 10},
                                         // The picture's base64 text spans some 240 pages, walked header by
                                         // header: a read of 282 bytes each, where whole they come two at once.
                                         PictureFile{"opus", "extract.opus", ContainerKind::OggOpus, &tag_opus, 130, 12 << 10}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
