#pragma once

#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"

namespace vornelle {

// The splices that cut the image of every well-formed PICTURE metadata block to its first
// kStubPictureBytes bytes, with the block's length and the picture's data length adjusted.
// Only for a stream that starts with "fLaC", or with a version 2.3 or 2.4 ID3v2 tag followed
// at once by "fLaC" (where TagLib's block walk is certain to start), whose APIC frames are
// cut as id3v2_picture_stub_splices cuts them;
// the walk follows TagLib's and stops where a block does not fit the file. A picture block
// that TagLib would refuse is left whole, so it is refused the same way. Empty when there is
// nothing to cut.
std::vector<Splice> flac_picture_stub_splices(TagLib::IOStream& stream);

}  // namespace vornelle
