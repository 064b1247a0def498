#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why TagLib's walk over the first WavPack block group would never end: a block size
// whose 32-bit step wraps to no progress, or more than kMaxWavPackHeaderBlocks blocks before
// the group's final block. Walks the block headers as TagLib 1.13 does.
std::optional<std::string> check_wavpack(StreamReader& reader);

}  // namespace vornelle::guard
