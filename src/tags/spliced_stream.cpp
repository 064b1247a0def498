/*
 * Presents an inner stream as a list of pieces, in order and without gaps, each either a range of
 * inner bytes or replacement bytes held in memory. The constructor lays out the pieces and so
 * fixes the length; readBlock() finds the piece under the position and walks on from there. The
 * view keeps its own position and seeks the inner stream before each read from it, so reading the
 * view moves the inner position.
 */
#include "tags/spliced_stream.h"

#include <algorithm>

namespace vornelle {

SplicedStream::SplicedStream(TagLib::IOStream& inner, const std::vector<Splice>& splices) : inner_(inner) {
  const long inner_length = inner_.length();
  long cursor = 0;
  auto add_inner = [&](long from, long to) {
    if (to > from) pieces_.push_back({length_, to - from, from, {}});
    length_ += std::max(0L, to - from);
  };
  for (const Splice& splice : splices) {
    // With 100 inner bytes and one splice of 4 bytes at 10 replaced by 6, the pieces start at 0,
    // 10 and 16, the last reads from inner offset 14, and the length is 102.
    add_inner(cursor, splice.offset);
    if (!splice.bytes.isEmpty()) {
      pieces_.push_back({length_, static_cast<long>(splice.bytes.size()), -1, splice.bytes});
      length_ += static_cast<long>(splice.bytes.size());
    }
    cursor = std::max(cursor, splice.offset + splice.length);
  }
  add_inner(cursor, inner_length);
}

TagLib::ByteVector SplicedStream::readBlock(unsigned long length) {
  if (position_ >= length_ || length == 0) return {};
  const long end = position_ + static_cast<long>(std::min<unsigned long>(length, length_ - position_));
  // The last piece that starts at or before the position.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), position_,
                                [](long at, const Piece& p) { return at < p.start; });
  // A position below length_ lies in some piece and the first piece starts at 0, so stepping back
  // is valid.
  --piece;
  TagLib::ByteVector data;
  while (position_ < end && piece != pieces_.end()) {
    const long within = position_ - piece->start;
    const long count = std::min(end, piece->start + piece->length) - position_;
    TagLib::ByteVector part;
    if (piece->inner_offset < 0) {
      part = piece->literal.mid(static_cast<unsigned int>(within), static_cast<unsigned int>(count));
    } else {
      inner_.seek(piece->inner_offset + within, Beginning);
      part = inner_.readBlock(static_cast<unsigned long>(count));
    }
    position_ += static_cast<long>(part.size());
    // Most reads lie within one piece, whose bytes are then passed on without a copy.
    if (data.isEmpty()) {
      data = part;
    } else {
      data.append(part);
    }
    if (static_cast<long>(part.size()) < count) break;  // the inner stream ended early
    ++piece;
  }
  return data;
}

void SplicedStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = position_;
  if (p == End) base = length_;
  // A target before the start becomes 0; one past the end is kept, and readBlock() returns nothing
  // there.
  position_ = std::max(0L, base + offset);
}

}  // namespace vornelle
