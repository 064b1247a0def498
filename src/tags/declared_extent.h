#pragma once

#include <optional>
#include <string_view>

namespace vornelle {

// A byte range [begin, end) of a file.
struct Extent {
  long begin = 0;
  long end = 0;
  // A tag at the file's start (ID3v2, a FLAC metadata chain): what readers look at after it is
  // the first audio frames, a few hundred bytes each.
  bool frames_follow = false;
};

// The range that a structure starting in `bytes` (fetched at file offset `offset`) declares
// it will be read through: the ID3v2 tag at the file's start (and a FLAC metadata chain after
// it or at the start), or an MP4 udta, meta or ilst atom or an Ogg page that the bytes begin
// with (with its segment table). Readers
// read such a structure piece by piece, so fetching it whole at the next miss saves a system
// call per piece. Nothing when the bytes start no such structure or its size is implausible.
// Bytes enough for any header declared_extent reads past the file's start.
inline constexpr long kLongestDeclaringHeader = 27 + 255;

std::optional<Extent> declared_extent(std::string_view bytes, long offset);

}  // namespace vornelle
