#pragma once

#include <vector>

#include <taglib/tiostream.h>

#include "tags/container_kind.h"
#include "tags/spliced_stream.h"

namespace vornelle {

// How many of a picture's bytes a read that does not use them still shows: enough to tell
// the image kind from its signature, and never none, so a picture reads as present and
// non-empty exactly when it is.
constexpr long kStubPictureBytes = 16;

// Returns the splices that show every embedded picture of the file cut to its first
// kStubPictureBytes bytes, in a container whose pictures TagLib otherwise reads whole
// (MP4 covr items, FLAC picture blocks, ID3v2 APIC frames at the start of MPEG and ADTS files); every other byte TagLib reads stays as it is, so
// it parses the same tag from the view. Empty when there is nothing to cut or the
// structure is not one this can follow exactly (then the file is read as it is). Reads only
// headers, with small reads.
std::vector<Splice> picture_stub_splices(ContainerKind kind, TagLib::IOStream& stream);

}  // namespace vornelle
