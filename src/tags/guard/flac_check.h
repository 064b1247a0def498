#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why a FLAC file would exhaust TagLib: a hostile leading ID3v2 tag, more than
// kMaxFlacBlocks metadata blocks, or a Vorbis comment block whose lengths wrap. Finds the
// "fLaC" marker where TagLib does (after a leading ID3v2 tag, searching on from there).
std::optional<std::string> check_flac(StreamReader& reader);

}  // namespace vornelle::guard
