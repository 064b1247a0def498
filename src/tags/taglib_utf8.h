#pragma once

#include <string>

#include <taglib/tstring.h>

namespace vornelle {

// Returns `text` as UTF-8, byte for byte what TagLib's to8Bit(true) gives: each unit read as
// 16 bits, a surrogate pair as one character, and the empty text for a text holding an
// unpaired surrogate. Encodes in one pass into a buffer of the result's size.
std::string taglib_utf8(const TagLib::String& text);

}  // namespace vornelle
