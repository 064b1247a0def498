#include "tags/guard/chunk_check.h"

#include "tags/guard/id3v2_check.h"
#include "tags/guard/limits.h"

namespace vornelle::guard {
namespace {

bool is_chunk_name(std::string_view name) {
  if (name.size() != 4) return false;
  for (const char c : name) {
    const auto u = static_cast<uint8_t>(c);
    if (u < 32 || u > 127) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> check_chunks(StreamReader& reader, bool big_endian) {
  const uint64_t length = reader.length();
  uint64_t offset = 12;  // after "RIFF"/"FORM", the size and the form type
  uint64_t chunks = 0;
  while (offset + 8 <= length) {
    const std::string header = reader.read(offset, 8);
    const std::string name = header.substr(0, 4);
    const uint64_t size = big_endian ? be32(header.substr(4)) : le32(header.substr(4));
    if (!is_chunk_name(name) || offset + 8 + size > length) break;
    if (++chunks > kMaxRiffChunks) return "chunk list holds more than 50000 chunks";
    if (name == "ID3 " || name == "id3 ") {
      if (auto reason = check_id3v2_tag(reader, offset + 8)) return reason;
    }
    offset += 8 + size;
    if (offset & 1) {
      // TagLib skips an odd chunk's pad byte when it is zero or a chunk name follows it.
      const std::string pad = reader.read(offset, 1);
      if (pad.size() == 1 && (pad[0] == '\0' || is_chunk_name(reader.read(offset + 1, 4)))) ++offset;
    }
  }
  return std::nullopt;
}

}  // namespace vornelle::guard
