#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// How far past the tags in front a container's marker ("fLaC", "OggS") or first MPEG frame is
// looked for. TagLib searches to the end of the file, which for a multi-gigabyte file without
// one takes seconds; real files hold it within a few kilobytes.
inline constexpr uint64_t kMaxMarkerDistance = 1ull << 20;

// Offset of the first `pattern` starting in [from, from + limit), or nothing.
std::optional<uint64_t> find_pattern(StreamReader& reader, std::string_view pattern, uint64_t from,
                                     uint64_t limit = kMaxMarkerDistance);

// Where the ID3v2 tag whose header starts at `offset` ends as TagLib measures it (header,
// size and footer; 10 when the size bytes are invalid), or `offset` when there is no "ID3".
uint64_t id3v2_tag_end(StreamReader& reader, uint64_t offset);

}  // namespace vornelle::guard
