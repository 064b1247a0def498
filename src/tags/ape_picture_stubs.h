#pragma once

#include <vector>

#include <taglib/tiostream.h>

#include "tags/spliced_stream.h"

namespace vornelle {

// The splices that cut the image of every binary "Cover Art (...)" item of the APE tag at the
// stream's end (before an ID3v1 tag, where TagLib looks for it) to its first
// kStubPictureBytes bytes after the item's description, with the item's size and the tag
// size in footer and header adjusted. The walk follows TagLib's item parser and gives up on
// the whole tag where that parser's position would depend on bytes it cannot see (a key
// without its NUL within the longest key, an item past the tag's end); an item whose
// description has no NUL in its first bytes is left whole. Empty when there is nothing to cut.
std::vector<Splice> ape_picture_stub_splices(TagLib::IOStream& stream);

// Whether TagLib finds the same tags at the end of `view` as at the end of `file`: an ID3v1
// tag in both or neither, and an APE footer in both or neither. Cuts near the end of a small
// file can move other bytes to where TagLib looks for them.
bool same_tags_at_end(TagLib::IOStream& file, TagLib::IOStream& view);

}  // namespace vornelle
