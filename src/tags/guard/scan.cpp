#include "tags/guard/scan.h"

#include <algorithm>
#include <string>

namespace vornelle::guard {

std::optional<uint64_t> find_pattern(StreamReader& reader, std::string_view pattern, uint64_t from, uint64_t limit) {
  // The pattern nearly always sits right at `from`: the first piece is small and the pieces
  // grow to 64 KiB, so a tag read does not pay for a 64 KiB read here.
  constexpr size_t kMaxStep = 64 * 1024;
  size_t step = 4096;
  const uint64_t end = from + limit;
  for (uint64_t pos = from; pos < reader.length() && pos < end; pos += step, step = std::min(step * 2, kMaxStep)) {
    // Overlap the pieces so a pattern that straddles two of them is found.
    const std::string piece = reader.read(pos, step + pattern.size() - 1);
    const size_t hit = piece.find(pattern);
    if (hit != std::string::npos) return pos + hit < end ? std::optional<uint64_t>(pos + hit) : std::nullopt;
    if (piece.size() < step) break;
  }
  return std::nullopt;
}

uint64_t id3v2_tag_end(StreamReader& reader, uint64_t offset) {
  const std::string header = reader.read(offset, 10);
  if (header.size() < 3 || header.compare(0, 3, "ID3") != 0) return offset;
  if (header.size() < 10) return offset + 10;
  uint64_t size = 0;
  for (size_t i = 6; i < 10; ++i) {
    const auto c = static_cast<uint8_t>(header[i]);
    if (c & 0x80) return offset + 10;
    size = (size << 7) | c;
  }
  const bool footer = static_cast<uint8_t>(header[5]) & 0x10;
  return offset + 10 + size + (footer ? 10 : 0);
}

}  // namespace vornelle::guard
