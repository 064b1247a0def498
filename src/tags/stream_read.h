#pragma once

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

namespace vornelle {

// Reads up to `length` bytes of `stream` from `offset` on, leaving the position after them;
// fewer come back where the stream ends first. Never checks that the seek succeeded: a seek
// past the end reads nothing.
inline TagLib::ByteVector read_at(TagLib::IOStream& stream, long offset, unsigned long length) {
  stream.seek(offset, TagLib::IOStream::Beginning);
  return stream.readBlock(length);
}

}  // namespace vornelle
