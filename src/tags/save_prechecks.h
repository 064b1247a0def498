#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <taglib/tiostream.h>

#include "tags/container_kind.h"

namespace vornelle {

// Largest FLAC metadata block: its length field has 24 bits.
inline constexpr long kMaxFlacBlockLength = 0xFFFFFF;

// Checks, on the bytes about to be saved over, what TagLib 1.13 trusts blindly and then
// damages files with: an ID3v2 tag larger than the file; MP4 atoms outside their parent or
// the file, nested too deep, too many, or with sample-offset tables longer than their atom;
// RIFF/AIFF chunk lists without audio chunks. Returns a sentence saying what is wrong, or
// nothing when the save may go ahead.
std::optional<std::string> check_before_save(ContainerKind kind, TagLib::IOStream& stream);

// Returns true when no frame of the ID3v2 tag at the start of the stream can be read: its
// first frame runs past the tag or has an identifier that no frame can have. Frames in front
// of a damaged one are read (TagLib keeps them), so such a tag is not damaged here. A tag
// with whole-tag unsynchronisation is not examined.
bool id3v2_frames_damaged(TagLib::IOStream& stream);

// Returns true when chapter frames (CHAP, CTOC) of the ID3v2 tag at the start of the stream
// nest more than 32 levels deep or the tag holds more than 50000 frames: TagLib parses them
// recursively and would run out of stack.
bool id3v2_chapters_too_deep(TagLib::IOStream& stream);

// Returns the UTF-8 text with every character beyond U+00FF (and every invalid byte)
// replaced by "?", for fields stored as ISO 8859-1.
std::string latin1_safe(std::string_view utf8);

}  // namespace vornelle
