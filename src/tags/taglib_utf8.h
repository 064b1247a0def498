#pragma once

#include <string>

#include <taglib/tstring.h>

namespace vornelle {

// Returns `text` as UTF-8, byte for byte what TagLib's to8Bit(true) gives: each unit read as
// 16 bits, a surrogate pair as one character, and the empty text for a text holding an
// unpaired surrogate. Writes each byte once, into room that is not zero-filled first.
std::string taglib_utf8(const TagLib::String& text);

}  // namespace vornelle
