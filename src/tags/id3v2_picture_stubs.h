#pragma once

#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"

namespace vornelle {

// The splices that cut the image of every APIC frame of the ID3v2 tag at the stream's start
// to its first kStubPictureBytes bytes, with the frame size and the tag size adjusted. TagLib
// reads the whole tag as one block, pictures included; through the view the block holds
// only their starts. Only for version 2.3 and 2.4 tags without tag-level unsynchronisation,
// extended header or footer, whose frames the walk can follow exactly as TagLib's parser
// does (including its reading of 2.4 sizes written as plain integers); it stops at the first
// frame it cannot follow, and cuts nothing in a frame that is compressed, encrypted,
// grouped or unsynchronised. Empty when there is nothing to cut.
std::vector<Splice> id3v2_picture_stub_splices(TagLib::IOStream& stream);

}  // namespace vornelle
