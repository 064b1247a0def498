#include "tags/mp4_cover_cut_stream.h"

#include <algorithm>
#include <cstdint>

#include "tags/picture_stubs.h"
#include "tags/stream_read.h"

namespace vornelle {
namespace {

// Reads shorter than this are headers and small items, never a covr payload worth cutting.
constexpr unsigned long kSmallestCutRead = 16 + kStubPictureBytes + 1;

}  // namespace

TagLib::ByteVector Mp4CoverCutStream::cut_payload(long begin, long end) {
  TagLib::ByteVector payload;
  long pos = begin;
  while (end - pos >= 16) {
    const TagLib::ByteVector header = read_at(inner_, pos, 16);
    if (header.size() < 16 || !header.containsAt("data", 4)) break;
    const long length = header.toUInt(0U, true);
    if (length < 16 || length > end - pos) break;
    const long keep = std::min(length - 16, kStubPictureBytes);
    payload.append(TagLib::ByteVector::fromUInt(static_cast<uint32_t>(16 + keep), true));
    payload.append(header.mid(4, 12));
    payload.append(read_at(inner_, pos + 16, static_cast<unsigned long>(keep)));
    pos += length;
  }
  // The rest as it is, for TagLib's parser to stop at as it would.
  if (pos < end) payload.append(read_at(inner_, pos, static_cast<unsigned long>(end - pos)));
  return payload;
}

TagLib::ByteVector Mp4CoverCutStream::readBlock(unsigned long length) {
  const long begin = position_;
  if (length >= kSmallestCutRead && begin >= 8) {
    const TagLib::ByteVector header = read_at(inner_, begin - 8, 8);
    const long end = begin + static_cast<long>(length);
    // The payload read whole, header excluded, as TagLib's covr parser reads it; a covr atom
    // that runs past the end of the file is left to be read as it is.
    if (header.size() == 8 && header.containsAt("covr", 4) && header.toUInt(0U, true) == length + 8 &&
        end <= inner_.length()) {
      position_ = end;
      return cut_payload(begin, end);
    }
  }
  inner_.seek(begin, Beginning);
  TagLib::ByteVector data = inner_.readBlock(length);
  position_ = begin + static_cast<long>(data.size());
  return data;
}

void Mp4CoverCutStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = position_;
  if (p == End) base = inner_.length();
  position_ = std::max(0L, base + offset);
}

}  // namespace vornelle
