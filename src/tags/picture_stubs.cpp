#include "tags/picture_stubs.h"

#include "tags/flac_picture_stubs.h"
#include "tags/id3v2_picture_stubs.h"
#include "tags/mp4_cover_stubs.h"

namespace vornelle {

std::vector<Splice> picture_stub_splices(ContainerKind kind, TagLib::IOStream& stream) {
  switch (kind) {
    case ContainerKind::Mp4:
      return mp4_cover_stub_splices(stream);
    case ContainerKind::Flac:
      return flac_picture_stub_splices(stream);
    case ContainerKind::Mpeg:
    case ContainerKind::Aac:
      return id3v2_picture_stub_splices(stream);
    default:
      return {};
  }
}

}  // namespace vornelle
