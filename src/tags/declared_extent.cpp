#include "tags/declared_extent.h"

#include <cstdint>

namespace vornelle {
namespace {

uint8_t at(std::string_view bytes, long i) { return static_cast<uint8_t>(bytes[static_cast<size_t>(i)]); }

// End of the ID3v2 tag whose header starts `bytes`, or 0 when none does.
long id3v2_end(std::string_view bytes) {
  if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3") return 0;
  long size = 0;
  for (long i = 6; i < 10; ++i) {
    if (at(bytes, i) & 0x80) return 0;
    size = (size << 7) | at(bytes, i);
  }
  return 10 + size + ((at(bytes, 5) & 0x10) ? 10 : 0);
}

// Walks the FLAC metadata block headers from `header` (just past "fLaC") while they lie in
// `bytes`; returns where the chain ends, or where the first header not fetched yet ends.
long flac_chain_end(std::string_view bytes, long header) {
  const auto size = static_cast<long>(bytes.size());
  for (int blocks = 0; blocks < 1024; ++blocks) {
    if (header + 4 > size) return header + 4;
    const bool last = at(bytes, header) & 0x80;
    const long length = static_cast<long>(at(bytes, header + 1)) << 16 | at(bytes, header + 2) << 8 | at(bytes, header + 3);
    header += 4 + length;
    if (last) return header;
  }
  return header;
}

uint64_t be32(std::string_view bytes, long i) {
  return static_cast<uint64_t>(at(bytes, i)) << 24 | at(bytes, i + 1) << 16 | at(bytes, i + 2) << 8 | at(bytes, i + 3);
}

// Size of the tag-holding MP4 atom whose header starts `bytes`, or 0.
long tag_atom_size(std::string_view bytes) {
  if (bytes.size() < 8) return 0;
  const std::string_view type = bytes.substr(4, 4);
  if (type != "udta" && type != "meta" && type != "ilst") return 0;
  const uint64_t size = be32(bytes, 0);
  return size >= 8 ? static_cast<long>(size) : 0;  // a 64-bit size is no tag atom's
}

// Size of the Ogg page whose header and segment table start `bytes`, or 0.
long ogg_page_size(std::string_view bytes) {
  if (bytes.size() < 27 || bytes.substr(0, 4) != "OggS") return 0;
  const long segments = at(bytes, 26);
  if (static_cast<long>(bytes.size()) < 27 + segments) return 0;
  long body = 0;
  for (long i = 0; i < segments; ++i) body += at(bytes, 27 + i);
  return 27 + segments + body;
}

}  // namespace

std::optional<Extent> declared_extent(std::string_view bytes, long offset) {
  if (offset == 0) {
    const long tag_end = id3v2_end(bytes);
    long flac_at = -1;
    if (bytes.substr(0, 4) == "fLaC") flac_at = 4;
    if (tag_end > 0 && static_cast<long>(bytes.size()) >= tag_end + 4 &&
        bytes.substr(static_cast<size_t>(tag_end), 4) == "fLaC")
      flac_at = tag_end + 4;
    if (flac_at >= 0) return Extent{0, flac_chain_end(bytes, flac_at), true};
    if (tag_end > 0) return Extent{0, tag_end, true};
  }
  if (const long size = tag_atom_size(bytes); size > 0) return Extent{offset, offset + size};
  if (const long size = ogg_page_size(bytes); size > 0) return Extent{offset, offset + size};
  return std::nullopt;
}

}  // namespace vornelle
