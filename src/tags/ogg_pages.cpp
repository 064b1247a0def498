/*
 * Reads single Ogg pages into header, lacing values and sizes, and builds new pages around packet
 * data. The lacing ties both directions together: reading sums it to learn where a page ends, and
 * rendering cuts the data by it. Each rendered page is finished by its checksum, which covers the
 * header, lacing and body already in place.
 */
#include "tags/ogg_pages.h"

#include <algorithm>
#include <array>

#include "tags/stream_read.h"

namespace vornelle {
namespace {

constexpr unsigned int kHeaderSize = 27;
constexpr uint8_t kContinued = 0x01;

// Entry i is byte i carried through eight shifts from the top of the register: for i = 1, seven
// shifts give 0x80000000 and the eighth leaves 0x04C11DB7.
constexpr std::array<uint32_t, 256> crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = crc_table();

// The Ogg page checksum: CRC-32 with polynomial 0x04C11DB7, unreflected, starting from zero.
uint32_t ogg_crc(const TagLib::ByteVector& page) { return ogg_crc_update(0, page.data(), page.size()); }

// Overwrites in place, low byte first, so `v` must already reach `at + bytes`.
void put_le(TagLib::ByteVector& v, unsigned int at, uint64_t value, unsigned int bytes) {
  for (unsigned int i = 0; i < bytes; ++i, value >>= 8) v[at + i] = static_cast<char>(value & 0xFF);
}

}  // namespace

uint32_t ogg_crc_update(uint32_t crc, const char* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ static_cast<uint8_t>(bytes[i])) & 0xFF];
  }
  return crc;
}

std::vector<long> OggPage::pieces() const {
  std::vector<long> sizes;
  long piece = 0;
  for (const uint8_t lace : lacing) {
    piece += lace;
    if (lace < 255) {
      sizes.push_back(piece);
      piece = 0;
    }
  }
  // Lacing 255, 10, 255 gives 265 and an open piece of 255; a closing 0 would have ended that
  // piece in the loop.
  if (piece > 0) sizes.push_back(piece);
  return sizes;
}

std::optional<OggPage> read_ogg_page(TagLib::IOStream& stream, long offset, long length) {
  if (offset < 0 || offset + static_cast<long>(kHeaderSize) > length) return std::nullopt;
  OggPage page;
  page.offset = offset;
  page.header = read_at(stream, offset, kHeaderSize);
  if (page.header.size() != kHeaderSize || !page.header.startsWith("OggS")) return std::nullopt;
  const unsigned int segments = static_cast<uint8_t>(page.header[26]);
  // Refusing a page without segments keeps `lacing.back()` valid in last_piece_completed().
  if (segments == 0) return std::nullopt;
  const TagLib::ByteVector lacing = read_at(stream, offset + kHeaderSize, segments);
  if (lacing.size() != segments) return std::nullopt;
  for (const char lace : lacing) {
    page.lacing.push_back(static_cast<uint8_t>(lace));
    page.data_size += static_cast<uint8_t>(lace);
  }
  if (page.end() > length) return std::nullopt;
  return page;
}

// `data` must be as long as the lacing values' sum. 300 values make pages of 255 and 45; an empty
// `lacing` makes none.
TagLib::ByteVector render_ogg_pages(const OggPage& first, const OggPage& last, const std::vector<uint8_t>& lacing,
                                    const TagLib::ByteVector& data) {
  TagLib::ByteVector pages;
  unsigned int data_at = 0;
  const uint32_t first_sequence = first.header.toUInt(18U, false);
  for (size_t from = 0, page = 0; from < lacing.size(); from += 255, ++page) {
    const size_t count = std::min<size_t>(255, lacing.size() - from);
    const bool is_last = from + count == lacing.size();
    TagLib::ByteVector header = first.header;
    uint8_t flags = first.flags();
    // A 255 just before the page break means its packet runs on into this page.
    if (page > 0) flags = lacing[from - 1] == 255 ? kContinued : 0;
    header[5] = static_cast<char>(flags);
    const bool ends_packet = std::any_of(lacing.begin() + static_cast<long>(from),
                                         lacing.begin() + static_cast<long>(from + count),
                                         [](uint8_t lace) { return lace < 255; });
    if (is_last) {
      for (unsigned int i = 6; i < 14; ++i) header[i] = last.header[i];
    } else if (!ends_packet) {
      put_le(header, 6, ~uint64_t{0}, 8);
    }
    put_le(header, 18, first_sequence + page, 4);
    // The copied header still holds `first`'s checksum; the field has to be zero while the page is
    // summed.
    put_le(header, 22, 0, 4);
    header[26] = static_cast<char>(count);
    unsigned int size = 0;
    for (size_t i = from; i < from + count; ++i) {
      header.append(static_cast<char>(lacing[i]));
      size += lacing[i];
    }
    header.append(data.mid(data_at, size));
    data_at += size;
    put_le(header, 22, ogg_crc(header), 4);
    pages.append(header);
  }
  return pages;
}

// The closing value below 255 is present even when it is 0: 600 gives 255, 255, 90 and 510 gives
// 255, 255, 0.
std::vector<uint8_t> ogg_packet_lacing(long size) {
  std::vector<uint8_t> lacing(static_cast<size_t>(size / 255), 255);
  lacing.push_back(static_cast<uint8_t>(size % 255));
  return lacing;
}

}  // namespace vornelle
