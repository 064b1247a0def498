#pragma once

#include <optional>
#include <string_view>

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

// Bytes read from a stream: shown in the stream's memory where it could show them (valid
// until the stream's next call), else a copy.
struct StreamBytes {
  TagLib::ByteVector copy;
  std::optional<std::string_view> shown;
  std::string_view bytes() const { return shown ? *shown : std::string_view(copy.data(), copy.size()); }
};

// A stream that can show bytes it holds in memory instead of copying them out.
class ViewableStream {
 public:
  // The bytes read_at(*this, offset, length) returns, read and counted as it reads them and
  // with the position after them as it leaves it, shown in place where they lie in one piece.
  virtual StreamBytes bytes_at(long offset, unsigned long length) = 0;

 protected:
  ~ViewableStream() = default;
};

// The bytes read_at(stream, offset, length) returns, without copying them where the stream
// can show them.
inline StreamBytes view_or_read_at(TagLib::IOStream& stream, long offset, unsigned long length) {
  if (auto* viewable = dynamic_cast<ViewableStream*>(&stream)) return viewable->bytes_at(offset, length);
  return {read_at(stream, offset, length), std::nullopt};
}

}  // namespace vornelle
