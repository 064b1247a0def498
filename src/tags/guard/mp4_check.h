#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why the MP4 atom tree would exhaust TagLib: containers nested deeper than
// kMaxMp4Depth (TagLib recurses once per level), more than kMaxMp4Atoms atoms, an atom that
// overruns its parent (or, for a container, the file), or an stco/co64 entry count that does
// not fit its atom (a save then loops writing offsets). Walks iteratively, reading only atom
// headers, with TagLib 1.13's container list and cursor rules.
std::optional<std::string> check_mp4_atoms(StreamReader& reader);

}  // namespace vornelle::guard
