#pragma once

#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why the packets of a Musepack SV8 stream that TagLib reads before the stream header
// are hostile: a size that wraps (TagLib then asks for an allocation as large as the file) or
// one that overruns the file. Nothing for SV7 and older streams.
std::optional<std::string> check_musepack(StreamReader& reader);

}  // namespace vornelle::guard
