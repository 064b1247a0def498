// An arbitrary body read by TagLib as MP4, FLAC and MPEG, directly and through the view in
// which its pictures are cut short: the view must give the same validity, texts and pictures,
// each picture whole or cut to its first bytes, whatever sizes the structures claim.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/tbytevectorstream.h>

#include "tags/open_tag_file.h"
#include "tags/picture_stubs.h"

namespace {

using vornelle::ContainerKind;

struct Reading {
  bool valid = false;
  std::string texts;
  std::vector<TagLib::ByteVector> pictures;
};

Reading read(ContainerKind kind, TagLib::IOStream& stream) {
  Reading r;
  std::unique_ptr<TagLib::File> file = vornelle::open_tag_file(kind, &stream, false);
  if (file == nullptr || !file->isValid()) return r;
  r.valid = true;
  r.texts = file->tag()->title().to8Bit(true) + "|" + file->tag()->artist().to8Bit(true) + "|" +
            file->tag()->comment().to8Bit(true);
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
  for (ContainerKind kind : {ContainerKind::Mp4, ContainerKind::Flac, ContainerKind::Mpeg}) {
    TagLib::ByteVectorStream direct_stream(bytes);
    const Reading direct = read(kind, direct_stream);
    TagLib::ByteVectorStream inner(bytes);
    const std::unique_ptr<TagLib::IOStream> view = vornelle::picture_stub_view(kind, inner);
    const Reading viewed = read(kind, view ? *view : static_cast<TagLib::IOStream&>(inner));
    if (viewed.valid != direct.valid || viewed.texts != direct.texts || viewed.pictures.size() != direct.pictures.size()) {
      std::abort();
    }
    for (size_t i = 0; i < direct.pictures.size(); ++i) {
      const TagLib::ByteVector& whole = direct.pictures[i];
      const TagLib::ByteVector start =
          whole.mid(0, std::min<unsigned int>(whole.size(), static_cast<unsigned int>(vornelle::kStubPictureBytes)));
      if (viewed.pictures[i] != whole && viewed.pictures[i] != start) std::abort();
    }
  }
  return 0;
}
