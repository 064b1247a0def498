/*
 * One template walks the chunk headers for both kinds of stream, so a file on disk and its staged
 * content are searched by the same rules; the two overloads only choose the stream.
 */
#include "tags/riff_id3_chunk.h"

#include <cstdint>

#include "tags/transaction_stream.h"

namespace vornelle {
namespace {

template <typename Stream>
long first_id3_chunk(Stream& stream, bool aiff) {
  constexpr int kMaxChunks = 50000;
  const long size = stream.length();
  long at = 12;
  for (int i = 0; i < kMaxChunks && at + 8 <= size; ++i) {
    const TagLib::ByteVector header = stream.read_at(at, 8);
    if (header.size() < 8) return -1;
    for (unsigned int k = 0; k < 4; ++k) {
      if (header[k] < 32 || header[k] > 126) return -1;
    }
    const TagLib::ByteVector name = header.mid(0, 4);
    if (name == "ID3 " || name == "id3 ") return at + 8;
    const uint32_t length = header.toUInt(4, aiff);
    // The length leaves out the 8 header bytes. A chunk at 12 with length 5 ends at 25; a NUL
    // there puts the next header at 26, while any other byte is taken as the start of that header.
    at += 8 + static_cast<long>(length);
    // A pad byte follows an odd length when a writer put one there, as TagLib tells.
    if ((at & 1) != 0) {
      const TagLib::ByteVector pad = stream.read_at(at, 1);
      if (pad.size() == 1 && pad[0] == '\0') ++at;
    }
  }
  return -1;
}

}  // namespace

long riff_id3_chunk_offset(FdStream& stream, bool aiff) { return first_id3_chunk(stream, aiff); }

long riff_id3_chunk_offset(TransactionStream& stream, bool aiff) { return first_id3_chunk(stream, aiff); }

}  // namespace vornelle
