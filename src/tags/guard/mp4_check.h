#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why reading the MP4 atom tree would exhaust TagLib: containers nested deeper than
// kMaxMp4Depth (TagLib recurses once per level) or more than kMaxMp4Atoms atoms. Walks
// iteratively, reading only atom headers, with TagLib 1.13's container list and cursor rules.
// Atoms that overrun their parent and stco/co64 counts that do not fit harm only a save; the
// save pre-checks refuse those, so a damaged but readable file still reads.
std::optional<std::string> check_mp4_atoms(StreamReader& reader);

}  // namespace vornelle::guard
