#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tags/guard/byte_view.h"

namespace vornelle::guard {

// Bytes of a Vorbis comment block, which in Ogg may lie in pieces across pages.
class CommentBytes {
 public:
  virtual ~CommentBytes() = default;
  virtual uint64_t size() const = 0;
  // Up to `n` bytes at `pos`; fewer at the end.
  virtual std::string read(uint64_t pos, size_t n) const = 0;
};

// Returns why TagLib's 32-bit walk over the comment's length fields would wrap around (it then
// re-reads the block over and over, copying it each time), or nothing. Reads only the length
// fields.
std::optional<std::string> check_vorbis_comment(const CommentBytes& comment);
std::optional<std::string> check_vorbis_comment(const ByteView& comment);

}  // namespace vornelle::guard
