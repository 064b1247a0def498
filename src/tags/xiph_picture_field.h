#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <taglib/tbytevector.h>

namespace vornelle {

// Reads `length` bytes at `offset` of a field's value; fewer when they are not there.
using ValueReader = std::function<TagLib::ByteVector(uint64_t offset, uint64_t length)>;

// The value a comment field of the picture key (METADATA_BLOCK_PICTURE, a base64 picture
// block, or the older COVERART, base64 image bytes) takes when its image is cut to its first
// kStubPictureBytes bytes: TagLib decodes it to the same picture (type, MIME text,
// description, dimensions) with the image's start. Reads the value's first quads up to the
// image start and its last quad; nothing when there is nothing to cut or the value is not one
// that TagLib decodes and parses, as far as the bytes read show.
// Unless `check_whole_text`, the image between is never read, so a character that TagLib
// refuses there is not seen: such a picture reads as present through the cut although TagLib
// discards it from the whole value. With `check_whole_text`, the whole text is read (in
// chunks) and checked as TagLib's decoder checks it, and a text that TagLib refuses gives the
// empty value, which TagLib discards alike; nothing when a chunk does not arrive.
std::optional<TagLib::ByteVector> cut_xiph_picture_value(bool picture_block, uint64_t value_length,
                                                          const ValueReader& read, bool check_whole_text);

}  // namespace vornelle
