/*
 * Walks the pages from offset 0 by their headers and lacing tables, skipping packet 0 and
 * collecting the start of packet 1 until the field count is complete. The packet number and the
 * collected bytes carry over from page to page, so the count is found even when it straddles a
 * boundary. A short read or a mismatch ends the walk without a result.
 */
#include "tags/ogg_comment_count.h"

#include <algorithm>
#include <string>

namespace vornelle {
namespace {

constexpr int kMaxPages = 64;
constexpr size_t kPageHeaderSize = 27;
// Far beyond any encoder's vendor string; a longer one is not worth the bytes it takes.
constexpr uint32_t kMaxVendorSize = 1u << 16;

// May return fewer bytes than asked for; callers compare sizes to detect that.
std::string bytes_at(FdStream& stream, uint64_t offset, size_t length) {
  const TagLib::ByteVector bytes = stream.read_at(static_cast<long>(offset), length);
  return std::string(bytes.data(), bytes.size());
}

uint32_t little_endian_u32(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

}  // namespace

std::optional<uint32_t> ogg_declared_comment_count(FdStream& stream, std::string_view prefix) {
  std::string head;  // the first bytes of packet 1
  size_t needed = prefix.size() + 4;  // up to the vendor length at first, then up to the count
  bool vendor_known = false;
  unsigned packet = 0;
  uint64_t at = 0;
  for (int page = 0; page < kMaxPages; ++page) {
    const std::string header = bytes_at(stream, at, kPageHeaderSize);
    if (header.size() < kPageHeaderSize || header.substr(0, 4) != "OggS") return std::nullopt;
    const size_t segments = static_cast<uint8_t>(header[26]);
    const std::string lacing = bytes_at(stream, at + kPageHeaderSize, segments);
    if (lacing.size() != segments) return std::nullopt;
    uint64_t data = at + kPageHeaderSize + segments;
    for (const char lace_byte : lacing) {
      const size_t lace = static_cast<uint8_t>(lace_byte);
      // Each pass takes at least one byte: once `head` reaches `needed`, the code below either
      // raises `needed` or returns.
      for (size_t used = 0; packet == 1 && used < lace;) {
        const size_t take = std::min(lace - used, needed - head.size());
        const std::string bytes = bytes_at(stream, data + used, take);
        if (bytes.size() != take) return std::nullopt;
        head.append(bytes);
        used += take;
        if (!vendor_known && head.size() == needed) {
          if (head.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
          const uint32_t vendor = little_endian_u32(head, prefix.size());
          if (vendor > kMaxVendorSize) return std::nullopt;
          vendor_known = true;
          // With a 7-byte prefix and a 20-byte vendor string, `needed` goes from 11 to 35. The
          // size check above also keeps this 32-bit sum from wrapping.
          needed += vendor + 4;
        }
        if (vendor_known && head.size() == needed) return little_endian_u32(head, needed - 4);
      }
      data += lace;
      // A lacing value of 255 means the packet goes on, possibly on the next page.
      if (lace < 255 && ++packet > 1) return std::nullopt;  // packet 1 ended before its count
    }
    at = data;
  }
  return std::nullopt;
}

}  // namespace vornelle
