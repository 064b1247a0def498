#pragma once

#include <optional>

#include <taglib/tbytevector.h>

#include "tags/fd_stream.h"
#include "tags/tag_reader.h"

namespace vornelle {

// Returns the first value of TITLE, ARTIST, ALBUM, GENRE and COMMENT (names compared without
// regard to ASCII case) of a raw Vorbis comment block: vendor, count, then "NAME=value"
// fields. Unlike TagLib's field map it keeps empty values, which count as present. Returns
// nothing when the block is cut short or its lengths run past its end.
std::optional<TagTexts> parse_vorbis_comment_texts(const TagLib::ByteVector& block);

// Returns the body of the VORBIS_COMMENT metadata block of a FLAC stream (after an optional
// ID3v2 tag), or nothing when the stream has none.
std::optional<TagLib::ByteVector> read_flac_vorbis_comment_block(FdStream& stream);

// The texts of a FLAC stream's VORBIS_COMMENT block. Some writers store a block length shorter
// than the comment (TagLib then reads no field of it): when the comment does not fit its
// block, it is parsed from its own lengths, as mutagen does, reading at most 16 MiB.
std::optional<TagTexts> read_flac_comment_texts(FdStream& stream);

}  // namespace vornelle
