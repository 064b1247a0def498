#pragma once

#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"

namespace vornelle {

// The splices that cut the image of every "data" atom of the covr items in
// moov/udta/meta/ilst to its first kStubPictureBytes bytes, with the sizes of that data atom,
// its covr item and the four containers adjusted. Atoms are located by TagLib's own atom
// parser, so the view has the tree TagLib finds in the file; a covr item or data atom that
// does not nest exactly inside its parent is left whole. Empty when there is nothing to cut.
std::vector<Splice> mp4_cover_stub_splices(TagLib::IOStream& stream);

}  // namespace vornelle
