#pragma once

#include <optional>

#include <taglib/mp4coverart.h>

#include "tags/fd_stream.h"

namespace vornelle {

// TagLib 1.13 reads only the covr images whose data atom says JPEG, PNG, BMP, GIF or nothing
// (implicit), and a save writes back only what it read: an image with any other type code
// (one that mutagen reads) would be lost by an edit of the title. Returns the covr images of
// the MP4 file as TagLib's reader walks them, every type code kept, or nullopt when TagLib
// dropped none of them (or the tag cannot be walked).
std::optional<TagLib::MP4::CoverArtList> mp4_covers_taglib_drops(FdStream& file);

}  // namespace vornelle
