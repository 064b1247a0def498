#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

namespace vornelle {

// One Ogg page as TagLib's page reader takes it: a 27-byte header starting "OggS", at least
// one lacing value, and the data the lacing values add up to.
struct OggPage {
  long offset = 0;
  TagLib::ByteVector header;  // the 27 fixed bytes
  std::vector<uint8_t> lacing;
  long data_size = 0;

  long data_offset() const { return offset + 27 + static_cast<long>(lacing.size()); }
  long end() const { return data_offset() + data_size; }
  uint8_t flags() const { return static_cast<uint8_t>(header[5]); }
  uint32_t serial() const { return header.toUInt(14U, false); }
  // The sizes of the packet pieces on the page, each ended by a lacing value below 255 but
  // perhaps the last, which continues on the next page when `last_piece_completed` is false.
  std::vector<long> pieces() const;
  bool last_piece_completed() const { return lacing.back() < 255; }
};

// The page at `offset`, whose data must lie within the stream's `length`; nothing when there
// is no such page there.
std::optional<OggPage> read_ogg_page(TagLib::IOStream& stream, long offset, long length);

// Pages that carry `lacing` (packets' lacing values, in order) and the data they add up to,
// at most 255 lacing values a page. The first page takes `first`'s header fields, the last
// `last`'s granule position; pages between have the continuation flag their lacing calls for
// and no granule position where no packet ends. Sequence numbers count on from `first`'s,
// and every page has its CRC.
TagLib::ByteVector render_ogg_pages(const OggPage& first, const OggPage& last, const std::vector<uint8_t>& lacing,
                                    const TagLib::ByteVector& data);

// The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, unreflected, from zero) carried on
// over `size` more bytes, so that a page whose body lies in pieces is summed without a copy.
uint32_t ogg_crc_update(uint32_t crc, const char* bytes, size_t size);

// The lacing values of one whole packet of `size` bytes.
std::vector<uint8_t> ogg_packet_lacing(long size);

}  // namespace vornelle
