#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Offset of the first `pattern` at or after `from`, searching to the end of the stream as
// TagLib's File::find does, or nothing.
std::optional<uint64_t> find_pattern(StreamReader& reader, std::string_view pattern, uint64_t from);

// Where the ID3v2 tag whose header starts at `offset` ends as TagLib measures it (header,
// size and footer; 10 when the size bytes are invalid), or `offset` when there is no "ID3".
uint64_t id3v2_tag_end(StreamReader& reader, uint64_t offset);

}  // namespace vornelle::guard
