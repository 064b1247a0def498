/*
 * Gives clamped random access to bytes held in a TagLib stream or in a shared string. A view is a
 * base and a size over one backing; narrowing it changes those two numbers and copies no bytes.
 * Single-byte lookups and searches go through the view's read, which picks the backing. A stream
 * view keeps a plain pointer to its reader, so the reader must outlive the view and its copies.
 */
#include "tags/guard/byte_view.h"

#include <algorithm>
#include <cstring>

namespace vornelle::guard {
StreamReader::StreamReader(TagLib::IOStream& stream) : stream_(stream) {
  const long length = stream.length();
  // A zero or negative length becomes 0, so every later read returns an empty string.
  length_ = length > 0 ? static_cast<uint64_t>(length) : 0;
}

std::string StreamReader::read(uint64_t offset, size_t n) {
  if (offset >= length_ || n == 0) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, length_ - offset));
  stream_.seek(static_cast<long>(offset), TagLib::IOStream::Beginning);
  const TagLib::ByteVector data = stream_.readBlock(n);
  return std::string(data.data(), data.size());
}

ByteView ByteView::of_stream(StreamReader& reader, uint64_t offset, uint64_t size) {
  ByteView view;
  view.stream_ = &reader;
  // The base is clamped first so that the subtraction for the size cannot wrap below zero.
  view.base_ = std::min(offset, reader.length());
  view.size_ = std::min(size, reader.length() - view.base_);
  return view;
}

ByteView ByteView::of_memory(std::string bytes) {
  ByteView view;
  view.size_ = bytes.size();
  view.memory_ = std::make_shared<const std::string>(std::move(bytes));
  return view;
}

ByteView ByteView::sub(uint64_t pos, uint64_t n) const {
  ByteView view = *this;
  // With a size of 10, sub(8, 5) moves the base by 8 and keeps 2 bytes.
  pos = std::min(pos, size_);
  view.base_ = base_ + pos;
  view.size_ = std::min(n, size_ - pos);
  return view;
}

std::string ByteView::read(uint64_t pos, size_t n) const {
  if (pos >= size_) return {};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
  if (memory_) return memory_->substr(static_cast<size_t>(base_ + pos), n);
  if (stream_) return stream_->read(base_ + pos, n);
  return {};
}

std::optional<uint8_t> ByteView::at(uint64_t pos) const {
  const std::string byte = read(pos, 1);
  if (byte.empty()) return std::nullopt;
  return static_cast<uint8_t>(byte[0]);
}

std::optional<uint64_t> ByteView::find(uint8_t value, uint64_t from) const {
  constexpr size_t kStep = 4096;
  for (uint64_t pos = from; pos < size_; pos += kStep) {
    const std::string piece = read(pos, kStep);
    const void* hit = std::memchr(piece.data(), value, piece.size());
    // The hit is relative to the piece: from 10, index 5 of the second piece gives 10 + 4096 + 5 =
    // 4111.
    if (hit != nullptr) return pos + static_cast<uint64_t>(static_cast<const char*>(hit) - piece.data());
  }
  return std::nullopt;
}

uint32_t be32(std::string_view b) {
  // Going through uint8_t first keeps bytes of 0x80 and above from sign-extending into the higher
  // bits.
  return static_cast<uint32_t>(static_cast<uint8_t>(b[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(b[3]));
}

uint32_t le32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[3])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[1])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(b[0]));
}

uint64_t be64(std::string_view b) { return static_cast<uint64_t>(be32(b)) << 32 | be32(b.substr(4)); }

}  // namespace vornelle::guard
