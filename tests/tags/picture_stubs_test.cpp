// TagLib reading a file through the view in which its pictures are cut short finds the same
// tag as reading the file itself, with each picture's bytes cut to their start; and every
// read of the tag reader gives the same result with or without the view.
#include "tags/picture_stubs.h"

#include <cctype>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "common/file_extension.h"
#include "support/test_support.h"
#include "tags/container_kind.h"
#include "tags/open_tag_file.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using TagLib::ByteVector;

constexpr unsigned int kLarge = 3u << 20;

ByteVector bytes(const std::string& s) { return ByteVector(s.data(), static_cast<unsigned int>(s.size())); }
ByteVector pattern(unsigned int size, char seed) {
  ByteVector v(size, '\0');
  for (unsigned int i = 0; i < size; ++i) v[i] = static_cast<char>(seed + i * 7);
  return v;
}

// The taggers store one picture of `kSize` bytes and a few small ones.
template <unsigned int kSize>
void mp4_covers(const fs::path& path) {
  TagLib::MP4::File file(path.c_str());
  TagLib::MP4::CoverArtList covers;
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::JPEG, ByteVector("\xFF\xD8") + pattern(kSize, 'a')));
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::PNG, ByteVector("\x89PNG\r\n\x1A\n") + pattern(9, 'b')));
  covers.append(TagLib::MP4::CoverArt(TagLib::MP4::CoverArt::Unknown, ByteVector()));
  file.tag()->setItem("covr", covers);
  file.save();
}

TagLib::FLAC::Picture* flac_picture(const char* mime, const ByteVector& data) {
  auto* picture = new TagLib::FLAC::Picture;
  picture->setMimeType(mime);
  picture->setDescription("a description");
  picture->setType(TagLib::FLAC::Picture::FrontCover);
  picture->setData(data);
  return picture;
}

void add_apic(TagLib::ID3v2::Tag& tag, TagLib::String::Type encoding, const char* description, const ByteVector& data);

template <unsigned int kSize, bool kId3v2 = false>
void flac_pictures(const fs::path& path) {
  TagLib::FLAC::File file(path.c_str());
  if (kId3v2) {
    // An ID3v2 tag in front, with pictures of its own.
    file.ID3v2Tag(true)->setTitle("An ID3v2 title");
    add_apic(*file.ID3v2Tag(), TagLib::String::Latin1, "id3v2 front", ByteVector("\xFF\xD8") + pattern(kSize, 'k'));
    add_apic(*file.ID3v2Tag(), TagLib::String::UTF16, "", pattern(3, 'l'));
  }
  file.addPicture(flac_picture("image/jpeg", pattern(kSize, 'c')));
  file.addPicture(flac_picture("image/png", pattern(5, 'd')));
  file.addPicture(flac_picture("image/gif", ByteVector()));
  file.save();
}

void add_apic(TagLib::ID3v2::Tag& tag, TagLib::String::Type encoding, const char* description, const ByteVector& data) {
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setTextEncoding(encoding);
  frame->setMimeType("image/jpeg");
  frame->setDescription(description);
  frame->setPicture(data);
  tag.addFrame(frame);
}

void id3v2_pictures(const fs::path& path, TagLib::ID3v2::Version version, unsigned int size) {
  TagLib::MPEG::File file(path.c_str());
  TagLib::ID3v2::Tag& tag = *file.ID3v2Tag(true);
  tag.setTitle("A title");
  add_apic(tag, TagLib::String::UTF16, "front", ByteVector("\xFF\xD8") + pattern(size, 'e'));
  add_apic(tag, TagLib::String::Latin1, "", pattern(40, 'f'));
  add_apic(tag, TagLib::String::UTF8, "empty", ByteVector());
  tag.setArtist("An artist after the pictures");
  file.save(TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, version);
}
template <unsigned int kSize>
void id3v24_pictures(const fs::path& path) { id3v2_pictures(path, TagLib::ID3v2::v4, kSize); }
template <unsigned int kSize>
void id3v23_pictures(const fs::path& path) { id3v2_pictures(path, TagLib::ID3v2::v3, kSize); }

// A large front cover as a picture block, a small one, an empty one and an old COVERART
// image, between texts.
template <typename OggFile, unsigned int kSize>
void xiph_pictures(const fs::path& path) {
  OggFile file(path.c_str());
  TagLib::Ogg::XiphComment& tag = *file.tag();
  tag.setTitle("A title");
  tag.addPicture(flac_picture("image/jpeg", pattern(kSize, 'g')));
  tag.addPicture(flac_picture("image/png", pattern(5, 'h')));
  tag.addPicture(flac_picture("image/gif", ByteVector()));
  tag.addField("COVERART", TagLib::String(pattern(kSize / 2 + 1, 'i').toBase64()));
  tag.addField("ARTIST", "An artist after the pictures");
  file.save();
}
template <unsigned int kSize>
void vorbis_pictures(const fs::path& path) { xiph_pictures<TagLib::Ogg::Vorbis::File, kSize>(path); }
template <unsigned int kSize>
void opus_pictures(const fs::path& path) { xiph_pictures<TagLib::Ogg::Opus::File, kSize>(path); }
template <unsigned int kSize>
void speex_pictures(const fs::path& path) { xiph_pictures<TagLib::Ogg::Speex::File, kSize>(path); }

// A large front cover, a small back cover with no description, a cover item stored as text
// and a binary item that is no cover, between texts.
template <unsigned int kSize>
void fill_ape(TagLib::APE::Tag& tag) {
  tag.setTitle("A title");
  tag.setItem("Cover Art (Front)", TagLib::APE::Item("Cover Art (Front)", ByteVector("front.jpg", 10) + pattern(kSize, 'm'), true));
  tag.setItem("Cover Art (Back)", TagLib::APE::Item("Cover Art (Back)", ByteVector(1, '\0') + pattern(40, 'n'), true));
  tag.setItem("Cover Art (Artist)", TagLib::APE::Item("Cover Art (Artist)", TagLib::String("not a picture")));
  tag.setItem("Other Binary", TagLib::APE::Item("Other Binary", ByteVector("x", 2) + pattern(100, 'o'), true));
  tag.setArtist("An artist after the pictures");
}
template <typename ApeFile, unsigned int kSize>
void ape_pictures(const fs::path& path) {
  ApeFile file(path.c_str());
  fill_ape<kSize>(*file.APETag(true));
  file.save();
}
template <unsigned int kSize>
void mp3_ape_pictures(const fs::path& path) {
  id3v2_pictures(path, TagLib::ID3v2::v4, kSize);
  TagLib::MPEG::File file(path.c_str());
  fill_ape<kSize>(*file.APETag(true));
  file.save(TagLib::MPEG::File::AllTags, TagLib::File::StripNone, TagLib::ID3v2::v4);
}

void fill_id3v2(TagLib::ID3v2::Tag& tag, unsigned int size) {
  tag.setTitle("A title");
  add_apic(tag, TagLib::String::UTF16, "front", ByteVector("\xFF\xD8") + pattern(size, 'q'));
  add_apic(tag, TagLib::String::Latin1, "", pattern(41, 'r'));
  tag.setArtist("An artist after the pictures");
}
// `kSize` sets whether the cut removes an odd or even number of bytes.
template <unsigned int kSize>
void wav_pictures(const fs::path& path) {
  TagLib::RIFF::WAV::File file(path.c_str());
  fill_id3v2(*file.ID3v2Tag(), kSize);
  file.save(TagLib::RIFF::WAV::File::ID3v2, TagLib::File::StripNone, TagLib::ID3v2::v3);
}
template <unsigned int kSize>
void aiff_pictures(const fs::path& path) {
  TagLib::RIFF::AIFF::File file(path.c_str());
  fill_id3v2(*file.tag(), kSize);
  file.save(TagLib::ID3v2::v4);
}

// What TagLib finds in a file: its texts and, per picture, its type and bytes.
struct Reading {
  bool valid = false;
  std::string texts;
  std::vector<std::pair<std::string, ByteVector>> pictures;
  long long length_ms = 0;
};

// An APE tag's items; the bytes after the description of each binary "Cover Art" item are
// its picture.
void ape_reading(const TagLib::APE::Tag* tag, Reading& r) {
  if (tag == nullptr) return;
  for (const auto& [key, item] : tag->itemListMap()) {
    r.texts += " " + key.to8Bit(true) + ":" + std::to_string(item.type()) + "=" + item.toString().to8Bit(true);
    if (item.type() != TagLib::APE::Item::Binary) continue;
    const ByteVector value = item.binaryData();
    if (key.startsWith("COVER ART")) {
      const int nul = value.find('\0');
      r.texts += "/" + std::string(value.data(), nul < 0 ? 0 : nul);
      r.pictures.emplace_back(key.to8Bit(true), nul < 0 ? value : value.mid(nul + 1));
    } else {
      r.texts += "/" + std::string(value.data(), value.size());
    }
  }
}

Reading reading(ContainerKind kind, TagLib::IOStream& stream) {
  Reading r;
  std::unique_ptr<TagLib::File> file = open_tag_file(kind, &stream, true);
  if (file == nullptr || !file->isValid()) return r;
  r.valid = true;
  r.texts = file->tag()->title().to8Bit(true) + "|" + file->tag()->artist().to8Bit(true) + "|" +
            file->tag()->album().to8Bit(true) + "|" + file->tag()->comment().to8Bit(true);
  if (file->audioProperties() != nullptr) r.length_ms = file->audioProperties()->lengthInMilliseconds();
  if (auto* ape = dynamic_cast<TagLib::APE::File*>(file.get())) ape_reading(ape->APETag(), r);
  if (auto* wavpack = dynamic_cast<TagLib::WavPack::File*>(file.get())) ape_reading(wavpack->APETag(), r);
  if (auto* mpc = dynamic_cast<TagLib::MPC::File*>(file.get())) ape_reading(mpc->APETag(), r);
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file.get())) ape_reading(mpeg->APETag(), r);
  if (kind == ContainerKind::Ape || kind == ContainerKind::WavPack || kind == ContainerKind::Musepack) return r;
  TagLib::ID3v2::Tag* riff_tag = nullptr;
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file.get()); wav != nullptr && wav->hasID3v2Tag()) {
    riff_tag = wav->ID3v2Tag();
  }
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file.get()); aiff != nullptr && aiff->hasID3v2Tag()) {
    riff_tag = aiff->tag();
  }
  if (kind == ContainerKind::Wav || kind == ContainerKind::Aiff) {
    if (riff_tag == nullptr) return r;
    for (const TagLib::ID3v2::Frame* frame : riff_tag->frameList()) {
      r.texts += " " + std::string(frame->frameID().data(), frame->frameID().size()) + frame->toString().to8Bit(true);
      if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        r.pictures.emplace_back(apic->mimeType().to8Bit(true) + "/" + std::to_string(apic->type()), apic->picture());
      }
    }
    return r;
  }
  if (kind == ContainerKind::Mp4) {
    auto& mp4 = static_cast<TagLib::MP4::File&>(*file);
    if (mp4.tag()->contains("covr")) {
      for (const TagLib::MP4::CoverArt& cover : mp4.tag()->item("covr").toCoverArtList()) {
        r.pictures.emplace_back(std::to_string(cover.format()), cover.data());
      }
    }
  } else if (kind == ContainerKind::Mpeg) {
    auto& mpeg = static_cast<TagLib::MPEG::File&>(*file);
    if (mpeg.hasID3v2Tag()) {
      for (const TagLib::ID3v2::Frame* frame : mpeg.ID3v2Tag()->frameList()) {
        const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
        r.texts += " " + std::string(frame->frameID().data(), frame->frameID().size());
        if (apic != nullptr) {
          r.pictures.emplace_back(apic->mimeType().to8Bit(true) + "/" + apic->description().to8Bit(true) + "/" +
                                      std::to_string(apic->type()),
                                  apic->picture());
        }
      }
    }
  } else {
    auto* xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file->tag());
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file.get()); flac != nullptr && flac->hasID3v2Tag()) {
      for (const TagLib::ID3v2::Frame* frame : flac->ID3v2Tag()->frameList()) {
        r.texts += " " + std::string(frame->frameID().data(), frame->frameID().size()) + frame->toString().to8Bit(true);
        if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
          r.pictures.emplace_back("id3v2 " + apic->description().to8Bit(true) + "/" + std::to_string(apic->type()),
                                  apic->picture());
        }
      }
    }
    const TagLib::List<TagLib::FLAC::Picture*> pictures =
        xiph != nullptr ? xiph->pictureList() : static_cast<TagLib::FLAC::File&>(*file).pictureList();
    if (xiph != nullptr) r.texts += " " + std::to_string(xiph->fieldCount()) + " " + xiph->vendorID().to8Bit(true);
    for (const TagLib::FLAC::Picture* picture : pictures) {
      r.pictures.emplace_back(picture->mimeType().to8Bit(true) + "/" + picture->description().to8Bit(true) + "/" +
                                  std::to_string(picture->type()) + " " + std::to_string(picture->width()) + "x" +
                                  std::to_string(picture->height()),
                              picture->data());
    }
  }
  return r;
}

// Reads the file directly and through the view; they must agree but for the cut images.
// Returns how many picture bytes TagLib saw through the view.
long expect_view_agrees(ContainerKind kind, const ByteVector& file) {
  TagLib::ByteVectorStream direct_stream(file);
  const Reading direct = reading(kind, direct_stream);
  TagLib::ByteVectorStream inner(file);
  const std::unique_ptr<TagLib::IOStream> view = picture_stub_view(kind, inner);
  const Reading viewed = reading(kind, view ? *view : static_cast<TagLib::IOStream&>(inner));
  EXPECT_EQ(viewed.valid, direct.valid);
  EXPECT_EQ(viewed.texts, direct.texts);
  EXPECT_EQ(viewed.length_ms, direct.length_ms);
  EXPECT_EQ(viewed.pictures.size(), direct.pictures.size());
  long seen = 0;
  for (size_t i = 0; i < std::min(viewed.pictures.size(), direct.pictures.size()); ++i) {
    EXPECT_EQ(viewed.pictures[i].first, direct.pictures[i].first) << "picture " << i;
    const ByteVector& whole = direct.pictures[i].second;
    // Cut to its start, or whole where the view left it so.
    const ByteVector& cut = viewed.pictures[i].second;
    const bool as_cut = cut == whole.mid(0, std::min<unsigned int>(whole.size(), kStubPictureBytes));
    EXPECT_TRUE(as_cut || cut == whole) << "picture " << i << ": " << cut.size() << " bytes of " << whole.size();
    seen += cut.size();
  }
  return seen;
}

ByteVector generated(const char* fixture, void (*tag)(const fs::path&)) {
  test::TempDir dir;
  const fs::path path = test::copy_fixture(fixture, dir.path());
  tag(path);
  return bytes(test::read_file(path));
}

TEST(PictureStubs, Mp4ViewCutsEveryCoverAndKeepsTheRest) {
  const ByteVector file = generated("extract.m4b", mp4_covers<kLarge>);
  EXPECT_EQ(expect_view_agrees(ContainerKind::Mp4, file), 2 * kStubPictureBytes);
}

TEST(PictureStubs, FlacViewCutsEveryPictureBlockAndKeepsTheRest) {
  const ByteVector file = generated("extract.flac", flac_pictures<kLarge>);
  EXPECT_EQ(expect_view_agrees(ContainerKind::Flac, file), kStubPictureBytes + 5);
  // After an ID3v2 tag, whose APIC frames are cut too.
  const ByteVector tagged = generated("extract.flac", flac_pictures<kLarge, true>);
  ASSERT_TRUE(tagged.startsWith("ID3"));
  EXPECT_EQ(expect_view_agrees(ContainerKind::Flac, tagged), 2 * kStubPictureBytes + 5 + 3);
}

TEST(PictureStubs, Id3v2ViewCutsEveryApicFrameAndKeepsTheRest) {
  for (auto tag : {id3v24_pictures<kLarge>, id3v23_pictures<kLarge>}) {
    const ByteVector file = generated("tone.mp3", tag);
    EXPECT_EQ(expect_view_agrees(ContainerKind::Mpeg, file), 2 * kStubPictureBytes);
  }
}

TEST(PictureStubs, OggViewCutsEveryPictureFieldAndKeepsTheRest) {
  const std::vector<std::tuple<const char*, ContainerKind, void (*)(const fs::path&)>> cases = {
      {"extract.ogg", ContainerKind::OggVorbis, vorbis_pictures<kLarge>},
      {"extract.opus", ContainerKind::OggOpus, opus_pictures<kLarge>},
      {"extract.spx", ContainerKind::OggSpeex, speex_pictures<kLarge>},
  };
  for (const auto& [fixture, kind, tag] : cases) {
    SCOPED_TRACE(fixture);
    const ByteVector file = generated(fixture, tag);
    EXPECT_EQ(expect_view_agrees(kind, file), 2 * kStubPictureBytes + 5);
  }
  // TagLib's Vorbis class reads an Opus or Speex stream's comment header, then refuses it;
  // through the view it refuses it the same way without reading the pictures.
  using Tagger = void (*)(const fs::path&);
  for (const auto& [fixture, tag] :
       {std::pair<const char*, Tagger>{"extract.opus", opus_pictures<kLarge>}, {"extract.spx", speex_pictures<kLarge>}}) {
    SCOPED_TRACE(std::string(fixture) + " read as Vorbis");
    const ByteVector file = generated(fixture, tag);
    TagLib::ByteVectorStream inner(file);
    EXPECT_NE(picture_stub_view(ContainerKind::OggVorbis, inner), nullptr);
    expect_view_agrees(ContainerKind::OggVorbis, file);
  }
}

TEST(PictureStubs, ApeViewCutsEveryCoverArtItemAndKeepsTheRest) {
  const std::vector<std::tuple<const char*, ContainerKind, void (*)(const fs::path&)>> cases = {
      {"w_tone.ape", ContainerKind::Ape, ape_pictures<TagLib::APE::File, kLarge>},
      {"extract.wv", ContainerKind::WavPack, ape_pictures<TagLib::WavPack::File, kLarge>},
      {"extract.mpc", ContainerKind::Musepack, ape_pictures<TagLib::MPC::File, kLarge>},
  };
  for (const auto& [fixture, kind, tag] : cases) {
    SCOPED_TRACE(fixture);
    EXPECT_EQ(expect_view_agrees(kind, generated(fixture, tag)), 2 * kStubPictureBytes);
  }
  // Behind an ID3v2 tag's pictures and before an ID3v1 tag.
  const ByteVector mp3 = generated("tone.mp3", mp3_ape_pictures<kLarge>);
  ASSERT_TRUE(mp3.containsAt("TAG", mp3.size() - 128));
  EXPECT_EQ(expect_view_agrees(ContainerKind::Mpeg, mp3), 4 * kStubPictureBytes);
}

// The names of the chunks TagLib finds in a WAV or AIFF file.
template <typename RiffFile>
struct ChunkList : RiffFile {
  explicit ChunkList(TagLib::IOStream* stream) : RiffFile(stream, false) {}
  std::string names() {
    std::string list;
    for (unsigned int i = 0; i < this->chunkCount(); ++i) {
      const TagLib::ByteVector name = this->chunkName(i);
      list += std::string(name.data(), name.size()) + " ";
    }
    return list;
  }
};
std::string riff_chunks(TagLib::IOStream& stream, bool aiff) {
  stream.seek(0);  // TagLib's walk starts where the stream is
  if (aiff) return ChunkList<TagLib::RIFF::AIFF::File>(&stream).names();
  return ChunkList<TagLib::RIFF::WAV::File>(&stream).names();
}

// Cuts of either parity: the chunks after the ID3 chunk keep the pad bytes TagLib finds.
TEST(PictureStubs, RiffViewCutsTheId3ChunksApicFramesAndKeepsTheRest) {
  const std::vector<std::tuple<const char*, ContainerKind, void (*)(const fs::path&)>> cases = {
      {"extract.wav", ContainerKind::Wav, wav_pictures<kLarge>},
      {"extract.wav", ContainerKind::Wav, wav_pictures<kLarge + 1>},
      {"extract.aiff", ContainerKind::Aiff, aiff_pictures<kLarge>},
      {"extract.aiff", ContainerKind::Aiff, aiff_pictures<kLarge + 1>},
  };
  for (const auto& [fixture, kind, tag] : cases) {
    SCOPED_TRACE(fixture);
    ByteVector file = generated(fixture, tag);
    EXPECT_EQ(expect_view_agrees(kind, file), 2 * kStubPictureBytes);
    // With a chunk after the ID3 chunk, whose pad byte the cut must not move.
    const bool aiff = kind == ContainerKind::Aiff;
    file.append(ByteVector("odd ") + ByteVector::fromUInt(3U, aiff) + ByteVector("abc", 3));
    if (file.size() % 2 != 0) file.append('\0');
    file.append(ByteVector("last") + ByteVector::fromUInt(2U, aiff) + ByteVector("de", 2));
    const ByteVector riff_size = ByteVector::fromUInt(file.size() - 8, aiff);
    for (unsigned int i = 0; i < 4; ++i) file[4 + i] = riff_size[i];
    EXPECT_EQ(expect_view_agrees(kind, file), 2 * kStubPictureBytes);
    TagLib::ByteVectorStream direct(file);
    TagLib::ByteVectorStream inner(file);
    const std::unique_ptr<TagLib::IOStream> view = picture_stub_view(kind, inner);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(riff_chunks(*view, aiff), riff_chunks(direct, aiff));
    EXPECT_NE(riff_chunks(direct, aiff).find("last"), std::string::npos);
  }
}

// TagLib takes "TAG" 128 bytes before the end for an ID3v1 tag (and looks for the APE tag
// before it): a cut near the end of a file must not bring such bytes there, here a cover's
// description.
TEST(PictureStubs, ApeCutThatWouldShowAnId3v1TagKeepsThePictureWhole) {
  ByteVector file = generated("w_tone.ape", [](const fs::path& path) {
    TagLib::APE::File ape(path.c_str());
    ape.APETag(true)->setItem(
        "Cover Art (Front)",
        TagLib::APE::Item("Cover Art (Front)", ByteVector(100, 'd') + ByteVector(1, '\0') + pattern(300, 'p'), true));
    ape.save();
  });
  ASSERT_FALSE(file.containsAt("TAG", file.size() - 128));
  const int image = file.find(ByteVector(100, 'd')) + 101;
  ASSERT_GT(image, 101);
  ASSERT_EQ(static_cast<unsigned int>(image) + 300 + 32, file.size());  // the cover is the last item
  // Where the view's end less 128 bytes would fall once the image's last 284 bytes are cut.
  for (unsigned int i = 0; i < 3; ++i) file[image - 80 + i] = "TAG"[i];
  TagLib::ByteVectorStream inner(file);
  EXPECT_EQ(picture_stub_view(ContainerKind::Ape, inner), nullptr);
  expect_view_agrees(ContainerKind::Ape, file);
}

// The pages the view renders are pages FFmpeg's demuxer takes as they are: checksums,
// lacing and flags as the format wants them.
TEST(PictureStubs, OggViewPagesPassFfmpegsChecks) {
  test::TempDir dir;
  for (const char* fixture : {"extract.ogg", "extract.opus"}) {
    const ByteVector file = generated(fixture, std::string(fixture) == "extract.ogg" ? vorbis_pictures<kLarge> : opus_pictures<kLarge>);
    TagLib::ByteVectorStream inner(file);
    const std::unique_ptr<TagLib::IOStream> view = picture_stub_view(
        std::string(fixture) == "extract.ogg" ? ContainerKind::OggVorbis : ContainerKind::OggOpus, inner);
    ASSERT_NE(view, nullptr);
    view->seek(0);
    const ByteVector shown = view->readBlock(static_cast<unsigned long>(view->length()));
    const fs::path path = dir.path() / (std::string("view-") + fixture);
    test::write_file(path, std::string(shown.data(), shown.size()));
    int status = 0;
    const std::string report = test::run_command("ffmpeg -v warning -nostdin -i '" + path.string() + "' -map 0:a -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("CRC"), std::string::npos) << report;
    EXPECT_EQ(report.find("rror"), std::string::npos) << report;
  }
}

// Sizes that lie: every 4-byte field of the picture structures set to values around their
// neighbours' sizes. The view may cut less, never read differently.
TEST(PictureStubs, SizesThatLieReadAsTheyDoWithoutTheView) {
  // A picture small enough for thousands of reads, large enough to be cut.
  constexpr unsigned int kLie = 300;
  struct Source {
    ContainerKind kind;
    ByteVector file;
    ByteVector marker;  // where the picture structure starts
    bool last = false;  // the marker's last occurrence, not its first
  };
  const std::vector<Source> sources = {
      {ContainerKind::Mp4, generated("extract.m4b", mp4_covers<kLie>), ByteVector("covr")},
      {ContainerKind::Flac, generated("extract.flac", flac_pictures<kLie>), ByteVector("image/jpeg")},
      {ContainerKind::Flac, generated("extract.flac", flac_pictures<kLie, true>), ByteVector("APIC")},
      {ContainerKind::Flac, generated("extract.flac", flac_pictures<kLie, true>), ByteVector("fLaC")},
      {ContainerKind::Mpeg, generated("tone.mp3", id3v24_pictures<kLie>), ByteVector("APIC")},
      {ContainerKind::Mpeg, generated("tone.mp3", id3v23_pictures<kLie>), ByteVector("APIC")},
      {ContainerKind::OggVorbis, generated("extract.ogg", vorbis_pictures<kLie>), ByteVector("METADATA_BLOCK")},
      {ContainerKind::OggOpus, generated("extract.opus", opus_pictures<kLie>), ByteVector("METADATA_BLOCK")},
      {ContainerKind::Ape, generated("w_tone.ape", ape_pictures<TagLib::APE::File, kLie>), ByteVector("Cover Art (B")},
      {ContainerKind::WavPack, generated("extract.wv", ape_pictures<TagLib::WavPack::File, kLie>),
       ByteVector("Cover Art (F")},
      {ContainerKind::WavPack, generated("extract.wv", ape_pictures<TagLib::WavPack::File, kLie>), ByteVector("APETAGEX"),
       true},
      {ContainerKind::Mpeg, generated("tone.mp3", mp3_ape_pictures<kLie>), ByteVector("APETAGEX"), true},
      {ContainerKind::Wav, generated("extract.wav", wav_pictures<kLie>), ByteVector("ID3 ")},
      {ContainerKind::Aiff, generated("extract.aiff", aiff_pictures<kLie + 1>), ByteVector("APIC")},
  };
  const std::vector<unsigned int> lies = {0, 1, 7, 8, 11, 12, 15, 16, 17, 31, 32, 33, 0x7FFFFFFF, 0xFFFFFFFF,
                                          0xFFFFFFF0, kLie, kLie + 2, kLie + 1000};
  for (const Source& source : sources) {
    const int marker = source.last ? source.file.rfind(source.marker) : source.file.find(source.marker);
    ASSERT_GT(marker, 0);
    // From the container sizes before the marker to the fields of the first images.
    const int end = std::min(marker + 80, static_cast<int>(source.file.size()) - 4);
    for (int field = std::max(0, marker - 64); field <= end; ++field) {
      for (unsigned int lie : lies) {
        ByteVector damaged = source.file;
        const ByteVector value = ByteVector::fromUInt(lie, true);
        for (int i = 0; i < 4; ++i) damaged[field + i] = value[i];
        SCOPED_TRACE(std::to_string(field - marker) + " from the marker, value " + std::to_string(lie));
        expect_view_agrees(source.kind, damaged);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// The same lies in the fields of an Ogg picture block, which are base64 text in the comment
// header, and in the header of the page that carries it.
TEST(PictureStubs, OggPictureBlockSizesThatLieReadAsTheyDoWithoutTheView) {
  const std::vector<unsigned int> lies = {0, 1, 9, 10, 13, 16, 17, 40, 54, 55, 56, 300, 301, 0x7FFFFFFF, 0xFFFFFFFF};
  for (const auto& [fixture, kind, tag] :
       {std::tuple<const char*, ContainerKind, void (*)(const fs::path&)>{"extract.ogg", ContainerKind::OggVorbis,
                                                                          vorbis_pictures<300>},
        {"extract.opus", ContainerKind::OggOpus, opus_pictures<300>}}) {
    const ByteVector file = generated(fixture, tag);
    const int value = file.find("METADATA_BLOCK_PICTURE=") + 23;
    ASSERT_GT(value, 23);
    // 90 bytes of the block: its fields (55 bytes here) and the image's start.
    const ByteVector block = ByteVector::fromBase64(file.mid(value, 120));
    ASSERT_EQ(block.size(), 90U);
    for (unsigned int field = 0; field + 4 <= 72; ++field) {
      for (unsigned int lie : lies) {
        ByteVector lying = block;
        const ByteVector bytes = ByteVector::fromUInt(lie, true);
        for (unsigned int i = 0; i < 4; ++i) lying[field + i] = bytes[i];
        ByteVector damaged = file;
        const ByteVector text = lying.toBase64();
        for (unsigned int i = 0; i < text.size(); ++i) damaged[value + i] = text[i];
        SCOPED_TRACE(std::string(fixture) + ": block byte " + std::to_string(field) + ", value " + std::to_string(lie));
        expect_view_agrees(kind, damaged);
        if (testing::Test::HasFailure()) return;
      }
    }
    const int page = file.find("OggS", 4);
    for (unsigned int at = page; at < static_cast<unsigned int>(page) + 40; ++at) {
      for (unsigned int lie : {0U, 1U, 0x7FU, 0xFFU, 0xFFFFU, 0xFFFFFFFFU}) {
        ByteVector damaged = file;
        const ByteVector bytes = ByteVector::fromUInt(lie, false);
        for (unsigned int i = 0; i < 4; ++i) damaged[at + i] = bytes[i];
        SCOPED_TRACE(std::string(fixture) + ": page byte " + std::to_string(at - page) + ", value " + std::to_string(lie));
        expect_view_agrees(kind, damaged);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// TagLib reads no field of a comment header that declares more fields than its size can
// hold; a count that the whole header can hold, but not the header with its pictures cut,
// keeps the pictures whole.
TEST(PictureStubs, OggFieldCountThatOnlyTheWholeHeaderHoldsKeepsThePicturesWhole) {
  ByteVector file = generated("extract.ogg", vorbis_pictures<kLarge>);
  const int vendor = file.find("\x03vorbis", 30) + 7;
  ASSERT_GT(vendor, 7);
  const unsigned int count_at = vendor + 4 + file.toUInt(vendor, false);
  ASSERT_LT(file.toUInt(count_at, false), 50U);  // the fixture's texts and the four pictures
  const ByteVector count = ByteVector::fromUInt(50000U, false);
  for (unsigned int i = 0; i < 4; ++i) file[count_at + i] = count[i];
  TagLib::ByteVectorStream inner(file);
  EXPECT_EQ(picture_stub_view(ContainerKind::OggVorbis, inner), nullptr);
  expect_view_agrees(ContainerKind::OggVorbis, file);
}

// A stream of header pages alone: TagLib takes the last "OggS" of the file as its last page,
// here within the base64 text of a picture, which the view would cut away.
TEST(PictureStubs, OggHeadersWithoutAudioKeepThePicturesWhole) {
  const ByteVector file = generated("extract.ogg", [](const fs::path& path) {
    TagLib::Ogg::Vorbis::File ogg(path.c_str());
    ByteVector image = pattern(3000, 'j');
    // At a multiple of three in the block (55 bytes of fields), base64 for "OggS".
    const ByteVector page_marker = ByteVector::fromBase64("OggS");
    for (unsigned int i = 0; i < 3; ++i) image[2000 + 2 + i] = page_marker[i];
    ogg.tag()->addPicture(flac_picture("image/jpeg", image));
    ogg.save();
  });
  ASSERT_GT(file.find("OggS", static_cast<unsigned int>(file.find("METADATA_BLOCK_PICTURE="))), 0);
  // Cut after the page that ends the comment header, before the audio pages.
  TagLib::ByteVectorStream whole(file);
  TagLib::Ogg::Vorbis::File ogg(&whole);
  ASSERT_TRUE(ogg.isValid());
  const int audio = file.find("OggS", static_cast<unsigned int>(file.find("\x05vorbis")));
  ASSERT_GT(audio, 0);
  const ByteVector headers = file.mid(0, audio);
  TagLib::ByteVectorStream inner(headers);
  EXPECT_EQ(picture_stub_view(ContainerKind::OggVorbis, inner), nullptr);
  expect_view_agrees(ContainerKind::OggVorbis, headers);
}

// A file cut short anywhere around its pictures reads through the view as it reads itself.
TEST(PictureStubs, TruncatedFilesReadAsTheyDoWithoutTheView) {
  for (const auto& [fixture, kind, tag] :
       {std::tuple<const char*, ContainerKind, void (*)(const fs::path&)>{"extract.ogg", ContainerKind::OggVorbis,
                                                                          vorbis_pictures<5000>},
        {"extract.opus", ContainerKind::OggOpus, opus_pictures<5000>},
        {"extract.flac", ContainerKind::Flac, flac_pictures<5000>},
        {"extract.flac", ContainerKind::Flac, flac_pictures<5000, true>},
        {"tone.mp3", ContainerKind::Mpeg, id3v24_pictures<5000>},
        {"extract.wv", ContainerKind::WavPack, ape_pictures<TagLib::WavPack::File, 5000>},
        {"extract.wav", ContainerKind::Wav, wav_pictures<5001>}}) {
    const ByteVector file = generated(fixture, tag);
    const unsigned int stop = std::min(file.size(), 20000U);
    for (unsigned int size = 0; size < stop; size += 97) {
      SCOPED_TRACE(std::string(fixture) + " cut to " + std::to_string(size));
      expect_view_agrees(kind, file.mid(0, size));
      if (testing::Test::HasFailure()) return;
    }
  }
}

// A frame flagged with a data length indicator (here the artist, ahead of the picture) lets
// TagLib take its text from the frames that follow it, the picture's bytes among them: the
// view must leave such a tag whole. The file is a fuzzer's finding.
TEST(PictureStubs, FrameDataReachingIntoAPictureKeepsThePictureWhole) {
  const fs::path finding = fs::path(VORNELLE_SOURCE_DIR) / "fuzz" / "regressions" / "picture_view_fuzz" /
                           "id3v24-data-length-indicator-reads-into-picture";
  const ByteVector file = bytes(test::read_file(finding));
  ASSERT_GT(file.size(), 0U);
  TagLib::ByteVectorStream inner(file);
  EXPECT_EQ(picture_stub_view(ContainerKind::Mpeg, inner), nullptr);
  expect_view_agrees(ContainerKind::Mpeg, file);
}

// The whole result of the tag reader, with the first picture's bytes cut as the view cuts.
std::string described(const std::optional<TagReadResult>& r, bool cut) {
  if (!r) return "no read";
  std::string s = std::to_string(r->duration_seconds) + (r->has_primary_tag ? " tag" : " no tag");
  for (const auto* t : {&r->texts.title, &r->texts.artist, &r->texts.album, &r->texts.genre, &r->texts.comment}) {
    s += *t ? "|" + **t : "|-";
  }
  if (r->first_picture) {
    const std::string_view data = r->first_picture->data;
    s += " picture " + r->first_picture->mime_type.value_or("(none)") + " ";
    s += cut ? std::string(data.substr(0, kStubPictureBytes)) : std::string(data);
  }
  return s;
}

std::vector<fs::path> files_to_compare() {
  std::vector<fs::path> files;
  const fs::path source(VORNELLE_SOURCE_DIR);
  for (const fs::path& dir : {source / "tests" / "corpus", source / ".." / "shared" / "corpus", test::fixture_dir()}) {
    std::error_code error;
    if (!fs::is_directory(dir, error)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir, error)) {
      if (entry.is_regular_file() && container_kind_for_extension(lower_file_extension(entry.path().string()))) {
        files.push_back(entry.path());
      }
    }
  }
  return files;
}

// Every corpus file and fixture reads the same whether its pictures are skipped, only looked
// for, or read whole; the generated large pictures show that the view was in use.
TEST(PictureStubs, TagReaderGivesTheSameResultsWithAndWithoutTheView) {
  test::TempDir dir;
  std::vector<fs::path> files = files_to_compare();
  using Tagger = void (*)(const fs::path&);
  for (const auto& [fixture, tag] : {std::pair<const char*, Tagger>{"extract.m4b", mp4_covers<kLarge>},
                                     std::pair<const char*, Tagger>{"tone.mp3", id3v23_pictures<kLarge>},
                                     std::pair<const char*, Tagger>{"extract.flac", flac_pictures<kLarge>},
                                     std::pair<const char*, Tagger>{"extract.flac", flac_pictures<kLarge, true>},
                                     std::pair<const char*, Tagger>{"extract.ogg", vorbis_pictures<kLarge>},
                                     std::pair<const char*, Tagger>{"extract.opus", opus_pictures<kLarge>},
                                     std::pair<const char*, Tagger>{"extract.spx", speex_pictures<kLarge>},
                                     std::pair<const char*, Tagger>{"w_tone.ape", ape_pictures<TagLib::APE::File, kLarge>},
                                     std::pair<const char*, Tagger>{"extract.wv", ape_pictures<TagLib::WavPack::File, kLarge>},
                                     std::pair<const char*, Tagger>{"extract.mpc", ape_pictures<TagLib::MPC::File, kLarge>},
                                     std::pair<const char*, Tagger>{"extract.wav", wav_pictures<kLarge + 1>},
                                     std::pair<const char*, Tagger>{"extract.aiff", aiff_pictures<kLarge>}}) {
    files.push_back(test::copy_fixture(fixture, dir.path()));
    tag(files.back());
  }
  // Opus named .ogg, which TagLib's Vorbis class refuses and its Opus class reads.
  files.push_back(test::copy_fixture("extract.opus", dir.path(), "opus.ogg"));
  opus_pictures<kLarge>(files.back());
  files.push_back(test::copy_fixture("tone.mp3", dir.path(), "ape.mp3"));
  mp3_ape_pictures<kLarge>(files.back());
  ASSERT_GT(files.size(), 50u);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::optional<TagReadResult> whole = read_tags(file.string(), Pictures::Bytes);
    const std::optional<TagReadResult> present = read_tags(file.string(), Pictures::Presence);
    std::optional<TagReadResult> skipped = read_tags(file.string(), Pictures::Skip);
    EXPECT_EQ(described(present, true), described(whole, true));
    std::optional<TagReadResult> whole_unpictured = whole;
    if (whole_unpictured) whole_unpictured->first_picture.reset();
    EXPECT_EQ(described(skipped, false), described(whole_unpictured, false));
    if (present && present->first_picture && whole && whole->first_picture) {
      EXPECT_EQ(present->first_picture->data.empty(), whole->first_picture->data.empty());
    }
  }
  for (size_t i = files.size() - 14; i < files.size(); ++i) {
    const std::optional<TagReadResult> present = read_tags(files[i].string(), Pictures::Presence);
    ASSERT_TRUE(present && present->first_picture);
    EXPECT_EQ(present->first_picture->data.size(), static_cast<size_t>(kStubPictureBytes)) << files[i];
    const std::optional<TagReadResult> skipped = read_tags(files[i].string(), Pictures::Skip);
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(skipped->first_picture) << files[i];
  }
}

// TagLib drops an Ogg picture whose base64 text turns bad past the start the view decodes;
// a read that only looks for a picture must not report it.
TEST(PictureStubs, OggPictureWithBadBase64DeepInsideIsNotReportedPresent) {
  test::TempDir dir;
  const fs::path path = test::copy_fixture("extract.opus", dir.path());
  {
    TagLib::Ogg::Opus::File file(path.c_str());
    file.tag()->setTitle("A title");
    file.tag()->addPicture(flac_picture("image/jpeg", pattern(300000, 'g')));
    ASSERT_TRUE(file.save());
  }
  std::string bytes = test::read_file(path);
  const size_t field = bytes.find("METADATA_BLOCK_PICTURE=");
  ASSERT_NE(field, std::string::npos);
  // A byte well inside the text, away from any page header.
  size_t at = field + 200000;
  auto base64 = [&](size_t i) { return std::isalnum(static_cast<unsigned char>(bytes[i])) || bytes[i] == '+' || bytes[i] == '/'; };
  auto clear_of_pages = [&](size_t i) {
    for (size_t j = i - 300; j < i + 300; ++j) {
      if (!base64(j)) return false;
    }
    return true;
  };
  while (at < bytes.size() - 300 && !clear_of_pages(at)) ++at;
  ASSERT_LT(at, bytes.size() - 300);
  bytes[at] = '*';
  test::write_file(path, bytes);
  const std::optional<TagReadResult> whole = read_tags(path.string(), Pictures::Bytes);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->texts.title, std::optional<std::string>("A title"));
  ASSERT_FALSE(whole->first_picture) << "TagLib keeps the damaged picture: the case shows nothing";
  const std::optional<TagReadResult> present = read_tags(path.string(), Pictures::Presence);
  ASSERT_TRUE(present);
  EXPECT_FALSE(present->first_picture);
}

// One change to the base64 text of a picture field stored ahead of a good picture, and
// whether TagLib still decodes the text (then the field's picture is the first found, else
// the good one is).
struct TextDamage {
  const char* name;
  const char* key;
  std::string (*damage)(std::string text);
  bool kept;
};
void PrintTo(const TextDamage& damage, std::ostream* out) { *out << damage.name; }

std::string with(std::string text, size_t at, char c) {
  text[at] = c;
  return text;
}
// The start of a quad near the text's middle.
size_t middle_quad(const std::string& text) { return text.size() / 2 / 4 * 4; }

const TextDamage kTextDamages[] = {
    {"Untouched", "METADATA_BLOCK_PICTURE", [](std::string t) { return t; }, true},
    {"BadCharacterDeepInside", "METADATA_BLOCK_PICTURE", [](std::string t) { return with(t, middle_quad(t) + 1, '*'); }, false},
    {"BadCharacterInTheLastQuad", "METADATA_BLOCK_PICTURE", [](std::string t) { return with(t, t.size() - 3, '*'); }, false},
    {"BadCharacterRightBeforeTheLastQuad", "METADATA_BLOCK_PICTURE",
     [](std::string t) { return with(t, t.size() - 5, '-'); }, false},
    {"PaddingInAQuadInTheMiddle", "METADATA_BLOCK_PICTURE", [](std::string t) { return with(t, middle_quad(t) + 2, '='); }, false},
    {"PaddingEndingAQuadInTheMiddle", "METADATA_BLOCK_PICTURE",
     [](std::string t) { return with(t, middle_quad(t) + 3, '='); }, false},
    {"PaddingFirstInTheLastQuad", "METADATA_BLOCK_PICTURE", [](std::string t) { return with(t, t.size() - 4, '='); }, false},
    // "XY=" ends the decoding whatever the fourth character is.
    {"AnyCharacterAfterPaddingInTheLastQuad", "METADATA_BLOCK_PICTURE",
     [](std::string t) { return with(t, t.size() - 1, '*'); }, true},
    {"LengthNotAMultipleOfFour", "METADATA_BLOCK_PICTURE", [](std::string t) { return t + "A"; }, false},
    {"LineBreaks", "METADATA_BLOCK_PICTURE", [](std::string t) { return t.insert(760, "\r\n").insert(76, "\r\n"); }, false},
    {"CoverArtUntouched", "COVERART", [](std::string t) { return t; }, true},
    {"CoverArtWithABadCharacter", "COVERART", [](std::string t) { return with(t, middle_quad(t), '.'); }, false},
    {"CoverArtWithLengthNotAMultipleOfFour", "COVERART", [](std::string t) { return t.substr(0, t.size() - 2); }, false},
};

class PictureStubsTextDamage : public testing::TestWithParam<TextDamage> {};

// A read that only looks for a picture finds the picture TagLib finds, with the view in use.
TEST_P(PictureStubsTextDamage, PresenceReadFindsThePictureTagLibFinds) {
  const TextDamage& c = GetParam();
  test::TempDir dir;
  const fs::path path = test::copy_fixture("extract.opus", dir.path());
  {
    // A block whose size leaves one byte for the last quad, which ends in "==".
    ByteVector image = pattern(5000, 'g');
    std::unique_ptr<TagLib::FLAC::Picture> block(flac_picture("image/jpeg", image));
    while (block->render().size() % 3 != 1) {
      image.append('x');
      block->setData(image);
    }
    const ByteVector raw = std::string(c.key) == "COVERART" ? image : block->render();
    const std::string text = c.damage(std::string(raw.toBase64().data(), raw.toBase64().size()));
    TagLib::Ogg::Opus::File file(path.c_str());
    file.tag()->setTitle("A title");
    // Fields go ahead of the pictures TagLib adds.
    file.tag()->addField(c.key, TagLib::String(text, TagLib::String::UTF8));
    file.tag()->addPicture(flac_picture("image/png", pattern(7000, 'h')));
    ASSERT_TRUE(file.save());
  }
  const std::optional<TagReadResult> whole = read_tags(path.string(), Pictures::Bytes);
  ASSERT_TRUE(whole && whole->first_picture);
  ASSERT_EQ(whole->first_picture->data.size() != 7000, c.kept) << "TagLib does not read the case as named";
  const std::optional<TagReadResult> present = read_tags(path.string(), Pictures::Presence);
  EXPECT_EQ(described(present, true), described(whole, true));
  ASSERT_TRUE(present && present->first_picture);
  EXPECT_EQ(present->first_picture->data.size(), static_cast<size_t>(kStubPictureBytes));
}

INSTANTIATE_TEST_SUITE_P(Damages, PictureStubsTextDamage, testing::ValuesIn(kTextDamages),
                         [](const testing::TestParamInfo<TextDamage>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
