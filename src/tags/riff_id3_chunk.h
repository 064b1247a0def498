#pragma once

#include "tags/fd_stream.h"

namespace vornelle {

class TransactionStream;

// Offset of the body of the first "ID3 " or "id3 " chunk of a RIFF WAVE (little-endian sizes)
// or an AIFF FORM (big-endian) file, where TagLib reads its ID3v2 tag; -1 when there is none.
// Walks at most 50000 chunk headers and stops, like TagLib, at a chunk with an invalid name.
long riff_id3_chunk_offset(FdStream& stream, bool aiff);

// The same for staged content.
long riff_id3_chunk_offset(TransactionStream& stream, bool aiff);

}  // namespace vornelle
