/*
 * Plans, without changing the stream, the replacements that shorten picture frames: one for each
 * cut frame's size, one for its tail, and one for the tag size.
 */
#include "tags/id3v2_picture_stubs.h"

#include <algorithm>

#include "tags/id3v2_apic_walk.h"
#include "tags/picture_stubs.h"

namespace vornelle {

std::vector<Splice> id3v2_picture_stub_splices(TagLib::IOStream& stream) {
  const std::optional<Id3v2ApicImages> apics = id3v2_apic_images(stream);
  if (!apics) return {};
  std::vector<Splice> cuts;
  long removed = 0;
  for (const Id3v2ApicImage& apic : apics->images) {
    if (apic.size <= kStubPictureBytes) continue;
    const long body = apic.frame + kId3v2Header;
    const long kept = (apic.image - body) + std::min(apic.image_length, kStubPictureBytes);
    // The limit covers everything kept, so a frame with a long description before its image stays
    // whole.
    if (kept < apic.size && kept <= kId3v2LargestUncheckedFrame) {
      cuts.push_back({apic.frame + 4, 4, id3v2_frame_size_bytes(apics->version, kept)});
      cuts.push_back({body + kept, apic.size - kept, {}});
      removed += apic.size - kept;
    }
  }
  if (removed == 0) return {};
  // Offset 6 lies before the frames, so putting this splice first keeps the list in stream order.
  std::vector<Splice> splices{{6, 4, id3v2_syncsafe_bytes(apics->tag_size - removed)}};
  splices.insert(splices.end(), cuts.begin(), cuts.end());
  return splices;
}

}  // namespace vornelle
