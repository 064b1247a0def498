#pragma once

#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"

namespace vornelle {

// The splices that cut the APIC images of the ID3v2 tag in the first "ID3 " or "id3 " chunk
// of a RIFF WAVE (`aiff` false, little-endian sizes) or AIFF FORM file, as
// id3v2_picture_stub_splices cuts those of a tag at the start of a file, with the chunk's and
// the container's sizes adjusted. The chunk walk follows TagLib's, pad bytes included; what
// the cut removes is kept even (a NUL pad byte added or taken after the chunk), so every
// later chunk keeps the pad bytes TagLib finds, and a file where that cannot be is not cut.
// Empty when there is nothing to cut.
std::vector<Splice> riff_picture_stub_splices(TagLib::IOStream& stream, bool aiff);

}  // namespace vornelle
