#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Returns why the comment packet of an Ogg stream would exhaust TagLib: its Vorbis comment
// lengths wrap, or the packet is larger than kMaxOggCommentBytes or spans more than
// kMaxOggCommentPages pages. Reassembles the second packet from page headers the way TagLib
// counts packets, reading only page headers and the comment's length fields; the comment
// starts after `prefix` ("\x03vorbis", "OpusTags", or nothing for Speex).
std::optional<std::string> check_ogg(StreamReader& reader, std::string_view prefix);

}  // namespace vornelle::guard
