#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <taglib/tiostream.h>

namespace vornelle::guard {

// Reads a TagLib stream at absolute offsets for the pre-checks. It asks the stream for just
// the bytes it needs: the file stream's cache, shared with every other reader of the file,
// turns walking adjacent headers into one system call per region.
class StreamReader {
 public:
  explicit StreamReader(TagLib::IOStream& stream);

  uint64_t length() const { return length_; }

  // Returns up to `n` bytes at `offset`; fewer at the end of the stream.
  std::string read(uint64_t offset, size_t n);

 private:
  TagLib::IOStream& stream_;
  uint64_t length_ = 0;
};

// A window onto bytes that live either in the stream or in a buffer the view shares. Copies
// are cheap; every read is clamped to the window.
class ByteView {
 public:
  ByteView() = default;
  static ByteView of_stream(StreamReader& reader, uint64_t offset, uint64_t size);
  static ByteView of_memory(std::string bytes);

  uint64_t size() const { return size_; }
  bool in_memory() const { return memory_ != nullptr; }

  // The bytes from `pos` on, at most `n` of them.
  ByteView sub(uint64_t pos, uint64_t n = UINT64_MAX) const;
  std::string read(uint64_t pos, size_t n) const;
  // Returns every byte of the view; use only on bounded views.
  std::string read_all() const { return read(0, static_cast<size_t>(size_)); }
  // The byte at `pos`, or nothing past the end.
  std::optional<uint8_t> at(uint64_t pos) const;
  // Position of the first `value` at or after `from`, or nothing.
  std::optional<uint64_t> find(uint8_t value, uint64_t from) const;

 private:
  StreamReader* stream_ = nullptr;
  std::shared_ptr<const std::string> memory_;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
};

// Unsigned integers from the first bytes of `bytes`, which must hold enough of them.
uint32_t be32(std::string_view bytes);
uint32_t le32(std::string_view bytes);
uint64_t be64(std::string_view bytes);

}  // namespace vornelle::guard
