#include "tags/guard/musepack_check.h"

#include "tags/guard/limits.h"
#include "tags/guard/scan.h"

namespace vornelle::guard {

std::optional<std::string> check_musepack(StreamReader& reader) {
  uint64_t pos = id3v2_tag_end(reader, 0);
  if (reader.read(pos, 4) != "MPCK") return std::nullopt;
  pos += 4;
  for (uint64_t packets = 0; packets < kMaxMusepackPackets; ++packets) {
    const std::string key = reader.read(pos, 2);
    pos += key.size();
    // The size: 7 bits a byte, most significant first, while the top bit is set.
    uint64_t size = 0;
    uint64_t size_length = 0;
    for (;;) {
      const std::string b = reader.read(pos, 1);
      if (b.empty()) return std::nullopt;  // TagLib stops at the end of the file
      ++pos;
      ++size_length;
      if (size >> 57) return "Musepack packet size wraps";
      size = (size << 7) | (static_cast<uint8_t>(b[0]) & 0x7F);
      if (!(static_cast<uint8_t>(b[0]) & 0x80)) break;
    }
    if (size < 2 + size_length) return "Musepack packet size wraps";
    const uint64_t data_size = size - 2 - size_length;
    if (data_size > reader.length() - pos) return "Musepack packet overruns the file";
    if (key == "SH" || key == "RG" || key == "SE") break;  // TagLib reads no further
    pos += data_size;
  }
  return std::nullopt;
}

}  // namespace vornelle::guard
