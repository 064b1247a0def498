/*
 * Maps window offsets onto the inner stream by adding head_, and clamps reads and edits so that
 * they stop before the hidden tail. The window's length is worked out from the inner stream on
 * each call, so it follows every edit, while position_ is kept here, apart from the inner stream's
 * own position.
 */
#include "tags/window_stream.h"

#include <algorithm>

namespace vornelle {

WindowStream::WindowStream(TagLib::IOStream& inner, long head, long tail)
    : inner_(inner), head_(head), tail_(tail) {}

long WindowStream::length() { return std::max(0L, inner_.length() - head_ - tail_); }

TagLib::ByteVector WindowStream::readBlock(unsigned long length) {
  // With 1000 inner bytes, a head of 100 and a tail of 128, the window is 772 long, and 72 bytes
  // are left at position 700.
  const long available = this->length() - position_;
  if (available <= 0 || length == 0) return {};
  inner_.seek(head_ + position_, Beginning);
  TagLib::ByteVector data = inner_.readBlock(std::min(length, static_cast<unsigned long>(available)));
  position_ += static_cast<long>(data.size());
  return data;
}

void WindowStream::writeBlock(const TagLib::ByteVector& data) {
  const long end = this->length();
  if (position_ + static_cast<long>(data.size()) <= end) {
    inner_.seek(head_ + position_, Beginning);
    inner_.writeBlock(data);
  } else {
    // A write past the window's end must push the hidden tail further out, not overwrite it.
    const long overlap = std::max(0L, end - position_);
    // In a window of 100 bytes, writing 30 at position 90 replaces 10 and inserts 20 before the
    // tail.
    inner_.insert(data, static_cast<unsigned long>(head_ + std::min(position_, end)),
                  static_cast<unsigned long>(overlap));
  }
  position_ += static_cast<long>(data.size());
}

void WindowStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  const long end = length();
  const long at = std::min(static_cast<long>(start), end);
  // Clamped so that a replacement reaching past the window does not consume the tail.
  const long replaced = std::min(static_cast<long>(replace), end - at);
  inner_.insert(data, static_cast<unsigned long>(head_ + at), static_cast<unsigned long>(replaced));
}

void WindowStream::removeBlock(unsigned long start, unsigned long length) {
  const long end = this->length();
  const long at = static_cast<long>(start);
  if (at >= end) return;
  const long removed = std::min(static_cast<long>(length), end - at);
  inner_.removeBlock(static_cast<unsigned long>(head_ + at), static_cast<unsigned long>(removed));
}

void WindowStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = position_;
  if (p == End) base = length();
  // The position may lie past the end; readBlock then returns nothing.
  position_ = std::max(0L, base + offset);
}

void WindowStream::truncate(long length) {
  const long end = this->length();
  if (length < end) {
    // Cuts the bytes just before the tail, since truncating the inner stream would remove the tail
    // first.
    inner_.removeBlock(static_cast<unsigned long>(head_ + length), static_cast<unsigned long>(end - length));
  } else if (length > end) {
    inner_.insert(TagLib::ByteVector(static_cast<unsigned int>(length - end), '\0'),
                  static_cast<unsigned long>(head_ + end), 0);
  }
}

long trailing_id3v1_size(TagLib::IOStream& stream) {
  const long size = stream.length();
  if (size < 128) return 0;
  // Leaves the stream's position changed.
  stream.seek(size - 128, TagLib::IOStream::Beginning);
  return stream.readBlock(3) == TagLib::ByteVector("TAG") ? 128 : 0;
}

}  // namespace vornelle
