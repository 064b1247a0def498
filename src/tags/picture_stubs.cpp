#include "tags/picture_stubs.h"

#include "tags/flac_picture_stubs.h"
#include "tags/id3v2_picture_stubs.h"
#include "tags/mp4_cover_cut_stream.h"
#include "tags/ogg_picture_stubs.h"

namespace vornelle {

std::vector<Splice> picture_stub_splices(ContainerKind kind, TagLib::IOStream& stream) {
  switch (kind) {
    case ContainerKind::Flac:
      return flac_picture_stub_splices(stream);
    case ContainerKind::Mpeg:
    case ContainerKind::Aac:
      return id3v2_picture_stub_splices(stream);
    case ContainerKind::OggVorbis:
      // TagLib's Vorbis class reads the comment header of an Opus or Speex stream (often named
      // .ogg) before it refuses it by its first bytes, which the cut leaves as they are.
      return ogg_picture_stub_splices(stream, {"\x03vorbis", "OpusTags", ""});
    case ContainerKind::OggOpus:
      return ogg_picture_stub_splices(stream, {"OpusTags"});
    case ContainerKind::OggSpeex:
      return ogg_picture_stub_splices(stream, {""});
    default:
      return {};
  }
}

std::unique_ptr<TagLib::IOStream> picture_stub_view(ContainerKind kind, TagLib::IOStream& stream) {
  // An MP4 cover is read in one block that nothing else depends on, so the view cuts that
  // read when it comes, without walking the atoms beforehand.
  if (kind == ContainerKind::Mp4) return std::make_unique<Mp4CoverCutStream>(stream);
  std::vector<Splice> splices = picture_stub_splices(kind, stream);
  if (splices.empty()) return nullptr;
  return std::make_unique<SplicedStream>(stream, splices);
}

}  // namespace vornelle
