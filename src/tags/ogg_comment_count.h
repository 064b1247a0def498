#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tags/fd_stream.h"

namespace vornelle {

// Returns the number of fields the comment header of an Ogg stream declares: packet 1 in the
// order of the file's pages (the packet TagLib takes as the comment header), after its
// `prefix` (the header's magic), vendor string and count. Only the few bytes up to the count
// are read. Returns nothing when the pages do not lead there plainly: no page at offset 0, a
// header that does not start with `prefix`, or a packet that ends first.
std::optional<uint32_t> ogg_declared_comment_count(FdStream& stream, std::string_view prefix);

}  // namespace vornelle
