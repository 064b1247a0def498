// An arbitrary body read by TagLib as MP4, FLAC, MPEG, Ogg Vorbis and Opus, Monkey's Audio,
// WavPack, WAV and AIFF, directly and
// through the view in which its pictures are cut short: the view must give the same validity,
// texts and pictures, each picture whole or cut to its first bytes, whatever sizes the
// structures claim. The view made for a read that looks for pictures must agree exactly; the
// one made for a read of the other fields may differ in one way: an Ogg picture field whose
// base64 text TagLib refuses past the start that view reads is dropped by TagLib and read as
// present through the view, which never reads that far.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/opusfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "tags/input_guard.h"
#include "tags/open_tag_file.h"
#include "tags/picture_stubs.h"

namespace {

using vornelle::ContainerKind;

struct Reading {
  bool valid = false;
  std::string texts;
  std::vector<TagLib::ByteVector> pictures;
  std::vector<std::string> picture_kinds;  // Ogg: MIME text, description, type and width
  // Ogg: the picture fields of the comment header that TagLib dropped.
  size_t dropped_pictures = 0;
};

// The picture fields of an Ogg comment header that TagLib drops as undecodable, counted from
// the raw header the way TagLib walks it.
size_t dropped_xiph_pictures(TagLib::Ogg::File& file, unsigned int prefix) {
  const TagLib::ByteVector data = file.packet(1).mid(prefix);
  if (data.size() < 8) return 0;
  uint64_t at = 4 + static_cast<uint64_t>(data.toUInt(0U, false));
  if (at + 4 > data.size()) return 0;
  const uint32_t count = data.toUInt(static_cast<unsigned int>(at), false);
  at += 4;
  size_t dropped = 0;
  for (uint32_t i = 0; i < count && at + 4 <= data.size(); ++i) {
    const uint64_t length = data.toUInt(static_cast<unsigned int>(at), false);
    at += 4;
    if (at + length > data.size()) break;
    const TagLib::ByteVector entry = data.mid(static_cast<unsigned int>(at), static_cast<unsigned int>(length));
    at += length;
    const int sep = entry.find('=');
    if (sep < 1) continue;
    const TagLib::String key = TagLib::String(entry.mid(0, static_cast<unsigned int>(sep)), TagLib::String::UTF8).upper();
    if (key != "METADATA_BLOCK_PICTURE" && key != "COVERART") continue;
    const TagLib::ByteVector decoded = TagLib::ByteVector::fromBase64(entry.mid(static_cast<unsigned int>(sep) + 1));
    TagLib::FLAC::Picture picture;
    if (decoded.isEmpty() || (key == "METADATA_BLOCK_PICTURE" && !picture.parse(decoded))) ++dropped;
  }
  return dropped;
}

// An APE tag's items, each binary one's bytes after its description as a picture.
void read_ape(const TagLib::APE::Tag* tag, Reading& r) {
  if (tag == nullptr) return;
  for (const auto& [key, item] : tag->itemListMap()) {
    r.texts += " " + key.to8Bit(true) + ":" + std::to_string(item.type()) + "=" + item.toString().to8Bit(true);
    if (item.type() != TagLib::APE::Item::Binary) continue;
    const TagLib::ByteVector value = item.binaryData();
    const int nul = value.find('\0');
    r.texts += "/" + std::string(value.data(), nul < 0 ? 0 : static_cast<size_t>(nul));
    r.pictures.push_back(nul < 0 ? value : value.mid(static_cast<unsigned int>(nul) + 1));
  }
}

Reading read(ContainerKind kind, TagLib::IOStream& stream) {
  Reading r;
  std::unique_ptr<TagLib::File> file = vornelle::open_tag_file(kind, &stream, false);
  if (file == nullptr || !file->isValid()) return r;
  r.valid = true;
  r.texts = file->tag()->title().to8Bit(true) + "|" + file->tag()->artist().to8Bit(true) + "|" +
            file->tag()->comment().to8Bit(true);
  if (auto* ape = dynamic_cast<TagLib::APE::File*>(file.get())) read_ape(ape->APETag(), r);
  if (auto* wavpack = dynamic_cast<TagLib::WavPack::File*>(file.get())) read_ape(wavpack->APETag(), r);
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(file.get())) read_ape(mpeg->APETag(), r);
  if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(file.get()); flac != nullptr && flac->hasID3v2Tag()) {
    for (const auto* frame : flac->ID3v2Tag()->frameList()) {
      r.texts += " " + std::string(frame->frameID().data(), frame->frameID().size()) + frame->toString().to8Bit(true);
      if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        r.pictures.push_back(apic->picture());
      }
    }
  }
  TagLib::ID3v2::Tag* riff_tag = nullptr;
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(file.get()); wav != nullptr && wav->hasID3v2Tag()) {
    riff_tag = wav->ID3v2Tag();
  }
  if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*>(file.get()); aiff != nullptr && aiff->hasID3v2Tag()) {
    riff_tag = aiff->tag();
  }
  if (riff_tag != nullptr) {
    for (const auto* frame : riff_tag->frameList()) {
      r.texts += " " + std::string(frame->frameID().data(), frame->frameID().size()) + frame->toString().to8Bit(true);
      if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        r.pictures.push_back(apic->picture());
      }
    }
  }
  if (kind == ContainerKind::Mp4) {
    auto& mp4 = static_cast<TagLib::MP4::File&>(*file);
    if (mp4.tag()->contains("covr")) {
      for (const auto& cover : mp4.tag()->item("covr").toCoverArtList()) {
        r.texts += " " + std::to_string(cover.format());
        r.pictures.push_back(cover.data());
      }
    }
  } else if (kind == ContainerKind::Flac) {
    for (const auto* picture : static_cast<TagLib::FLAC::File&>(*file).pictureList()) {
      r.texts += " " + picture->mimeType().to8Bit(true) + "/" + picture->description().to8Bit(true);
      r.pictures.push_back(picture->data());
    }
  } else if (kind == ContainerKind::OggVorbis || kind == ContainerKind::OggOpus) {
    auto& xiph = *static_cast<TagLib::Ogg::XiphComment*>(file->tag());
    for (const auto& field : xiph.fieldListMap()) r.texts += " " + field.first.to8Bit(true) + "=" + field.second.toString().to8Bit(true);
    r.texts += " " + xiph.vendorID().to8Bit(true);
    for (const auto* picture : xiph.pictureList()) {
      r.picture_kinds.push_back(picture->mimeType().to8Bit(true) + "/" + picture->description().to8Bit(true) + "/" +
                                std::to_string(picture->type()) + "/" + std::to_string(picture->width()));
      r.pictures.push_back(picture->data());
    }
    r.dropped_pictures = dropped_xiph_pictures(static_cast<TagLib::Ogg::File&>(*file), kind == ContainerKind::OggOpus ? 8 : 7);
  } else if (kind != ContainerKind::Mpeg) {
    return r;
  } else if (auto& mpeg = static_cast<TagLib::MPEG::File&>(*file); mpeg.hasID3v2Tag()) {
    for (const auto* frame : mpeg.ID3v2Tag()->frameList()) {
      r.texts += " " + std::string(frame->frameID().data(), frame->frameID().size());
      if (const auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        r.texts += apic->mimeType().to8Bit(true) + "/" + apic->description().to8Bit(true);
        r.pictures.push_back(apic->picture());
      }
    }
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TagLib::ByteVector bytes(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
  for (ContainerKind kind : {ContainerKind::Mp4, ContainerKind::Flac, ContainerKind::Mpeg, ContainerKind::OggVorbis,
                            ContainerKind::OggOpus, ContainerKind::Ape, ContainerKind::WavPack, ContainerKind::Wav,
                            ContainerKind::Aiff}) {
    TagLib::ByteVectorStream direct_stream(bytes);
    // What would exhaust TagLib (a WavPack block that makes it loop) is never read.
    if ((kind == ContainerKind::WavPack || kind == ContainerKind::Wav || kind == ContainerKind::Aiff) &&
        vornelle::refuse_hostile_input(kind, direct_stream)) {
      continue;
    }
    const Reading direct = read(kind, direct_stream);
    const auto same_picture = [](const TagLib::ByteVector& cut, const TagLib::ByteVector& whole) {
      const auto stub = static_cast<unsigned int>(vornelle::kStubPictureBytes);
      return cut == whole || cut == whole.mid(0, std::min(whole.size(), stub));
    };
    for (const vornelle::StubUse use : {vornelle::StubUse::TagsOnly, vornelle::StubUse::Presence}) {
      TagLib::ByteVectorStream inner(bytes);
      const std::unique_ptr<TagLib::IOStream> view = vornelle::picture_stub_view(kind, inner, use);
      const Reading viewed = read(kind, view ? *view : static_cast<TagLib::IOStream&>(inner));
      if (viewed.valid != direct.valid) std::abort();
      if (viewed.texts != direct.texts) std::abort();
      if (direct.dropped_pictures == 0 || use == vornelle::StubUse::Presence) {
        if (viewed.picture_kinds != direct.picture_kinds || viewed.pictures.size() != direct.pictures.size()) std::abort();
        for (size_t i = 0; i < direct.pictures.size(); ++i) {
          if (!same_picture(viewed.pictures[i], direct.pictures[i])) std::abort();
        }
      } else if (viewed.pictures.size() < direct.pictures.size() ||
                 viewed.pictures.size() > direct.pictures.size() + direct.dropped_pictures) {
        std::abort();
      }
    }
  }
  return 0;
}
