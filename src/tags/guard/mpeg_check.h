#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why the ID3v2 tag TagLib's MPEG reader would parse is hostile (see
// check_id3v2_tag). Finds it as TagLib 1.13 does: at the start of the file, or else at the
// first "ID3" before the first valid MPEG frame, which for ADTS audio (never a valid MPEG frame)
// means searching the whole file.
std::optional<std::string> check_mpeg(StreamReader& reader);

}  // namespace vornelle::guard
