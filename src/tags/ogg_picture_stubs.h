#pragma once

#include <string_view>
#include <vector>

#include <taglib/tiostream.h>

#include "tags/picture_stubs.h"
#include "tags/spliced_stream.h"

namespace vornelle {

// The splice that shows an Ogg stream's comment header (packet 1, assembled from the pages
// in file order as TagLib assembles it, read as the header of the first of `prefixes`, the
// headers' magic, that it starts with) with the
// image of every METADATA_BLOCK_PICTURE and COVERART field cut to its first
// kStubPictureBytes bytes, carried on pages rendered afresh (lacing, flags and CRCs to
// match; the sequence numbers of the pages after them are left as they are, which TagLib
// does not check). Every other byte TagLib reads stays as it is. Only for a stream whose
// first page starts at offset 0, whose comment header starts a page of its own and is
// followed by another page, and whose fields lie within it; empty otherwise, and when there is nothing to cut. Reads the page headers,
// the comment fields other than pictures and each picture's first and last bytes; with
// `use` Presence also each picture's whole base64 text, so that a picture TagLib drops for a
// text it refuses is dropped from the view too (see cut_xiph_picture_value).
std::vector<Splice> ogg_picture_stub_splices(TagLib::IOStream& stream, const std::vector<std::string_view>& prefixes,
                                             StubUse use);

}  // namespace vornelle
