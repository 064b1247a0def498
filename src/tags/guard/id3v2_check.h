#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why the ID3v2 tag whose header starts at `offset` would exhaust TagLib's reader:
// CHAP/CTOC frames embedded deeper than kMaxEmbeddedFrameDepth (TagLib recurses without I/O),
// compressed frames that inflate past kMaxInflatedBytes or kMaxInflateRatio, data length
// indicators that together claim more than kMaxDataLengthOverrun bytes past their frames (TagLib
// copies them), or more frames than kMaxId3v2Frames. Walks the frames the way TagLib 1.13 does, so it sees the same frame
// boundaries; keeps no inflated output except for compressed CHAP/CTOC frames. Returns
// nothing when the tag is harmless or there is no tag at `offset`.
std::optional<std::string> check_id3v2_tag(StreamReader& reader, uint64_t offset);

}  // namespace vornelle::guard
