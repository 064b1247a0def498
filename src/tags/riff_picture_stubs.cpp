/*
 * Works out, without altering the stream, the edits that make a RIFF or AIFF file read as if its
 * pictures were cut. The walk goes to the first ID3 chunk, where id3v2_picture_stub_splices sees
 * the chunk body as a stream of its own. Its cuts are then moved to file offsets and joined by the
 * size and pad edits they call for. Whatever does not add up gives an empty list, which leaves the
 * file whole.
 */
#include "tags/riff_picture_stubs.h"

#include <cstdint>
#include <optional>

#include "tags/id3v2_picture_stubs.h"
#include "tags/stream_read.h"
#include "tags/window_stream.h"

namespace vornelle {
namespace {

constexpr int kMostChunks = 50000;

TagLib::ByteVector size_bytes(uint64_t size, bool big_endian) {
  return TagLib::ByteVector::fromUInt(static_cast<uint32_t>(size), big_endian);
}

bool valid_chunk_name(const TagLib::ByteVector& name) {
  if (name.size() != 4) return false;
  for (const char c : name) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

}  // namespace

std::vector<Splice> riff_picture_stub_splices(TagLib::IOStream& stream, bool aiff) {
  const long length = stream.length();
  const TagLib::ByteVector head = read_at(stream, 0, 12);
  if (head.size() < 12 || !head.startsWith(aiff ? "FORM" : "RIFF")) return {};
  // The chunks as TagLib's walk finds them, up to the first ID3 chunk.
  long at = 12;
  for (int i = 0; i < kMostChunks && at + 8 <= length; ++i) {
    const TagLib::ByteVector header = read_at(stream, at, 8);
    if (header.size() < 8 || !valid_chunk_name(header.mid(0, 4))) return {};
    const uint64_t size = header.toUInt(4U, aiff);
    if (static_cast<uint64_t>(at) + 8 + size > static_cast<uint64_t>(length)) return {};
    const long body = at + 8;
    long end = body + static_cast<long>(size);
    const bool padded = (end & 1) != 0 && read_at(stream, end, 1) == TagLib::ByteVector(1, '\0');
    if (header.startsWith("ID3 ") || header.startsWith("id3 ")) {
      WindowStream chunk(stream, body, 0);
      std::vector<Splice> cuts = id3v2_picture_stub_splices(chunk);
      if (cuts.empty()) return {};
      uint64_t removed = 0;
      for (Splice& cut : cuts) {
        removed += static_cast<uint64_t>(cut.length) - cut.bytes.size();
        cut.offset += body;
        // A tag that runs on past its chunk is read as it is.
        if (cut.offset + cut.length > end) return {};
      }
      // Keeps the unsigned subtraction of the new chunk size from wrapping.
      if (removed > size) return {};
      std::optional<Splice> pad;
      if (removed % 2 != 0) {
        if ((end & 1) == 0) {
          // The chunk now ends at an odd offset: a pad byte keeps the rest where it was.
          pad = Splice{end, 0, TagLib::ByteVector(1, '\0')};
        } else if (padded) {
          pad = Splice{end, 1, {}};
        } else {
          // An odd end without a NUL behind it has no pad byte to drop.
          return {};
        }
      }
      // With 301 bytes removed, an added pad makes this 300 and a dropped one 302, so later chunks
      // move by an even distance.
      const uint64_t shrink = removed + (pad ? static_cast<uint64_t>(pad->length) : 0) - (pad ? pad->bytes.size() : 0);
      // The chunk's own size does not count its pad byte, but the container's does, hence the two
      // different amounts. The list is built in ascending offset order.
      std::vector<Splice> splices{{4, 4, size_bytes(head.toUInt(4U, aiff) - shrink, aiff)},
                                  {at + 4, 4, size_bytes(size - removed, aiff)}};
      splices.insert(splices.end(), cuts.begin(), cuts.end());
      if (pad) splices.push_back(*pad);
      return splices;
    }
    at = end + (padded ? 1 : 0);
  }
  return {};
}

}  // namespace vornelle
