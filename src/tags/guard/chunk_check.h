#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why a RIFF (WAV, little-endian sizes) or AIFF (big-endian) file would exhaust
// TagLib: more than kMaxRiffChunks chunks in its list, or a hostile ID3v2 tag in an "ID3 " or
// "id3 " chunk. Walks the chunk list with TagLib 1.13's rules for names, sizes and padding.
std::optional<std::string> check_chunks(StreamReader& reader, bool big_endian);

}  // namespace vornelle::guard
