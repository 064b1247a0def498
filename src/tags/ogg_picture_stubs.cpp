#include "tags/ogg_picture_stubs.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tags/ogg_pages.h"
#include "tags/xiph_picture_field.h"

namespace vornelle {
namespace {

constexpr size_t kMostPages = 1u << 16;
// The comment header without its pictures is held in memory; beyond this it is read as it is.
constexpr uint64_t kLargestKeptHeader = 8u << 20;
constexpr uint64_t kPictureKeyLength = 22;  // METADATA_BLOCK_PICTURE
constexpr uint64_t kCoverArtKeyLength = 8;  // COVERART

uint8_t upper(char c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

// Whether a field's first bytes are `key` (as TagLib compares keys, upper-cased) and '='.
bool has_key(const TagLib::ByteVector& start, std::string_view key) {
  if (start.size() < key.size() + 1 || start[static_cast<unsigned int>(key.size())] != '=') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (upper(start[static_cast<unsigned int>(i)]) != static_cast<uint8_t>(key[i])) return false;
  }
  return true;
}

// Packet 1's bytes, read through the pages that carry them.
class PacketBytes {
 public:
  PacketBytes(TagLib::IOStream& stream) : stream_(stream) {}

  void add_run(long file_offset, long length) {
    runs_.push_back({size_, file_offset, length});
    size_ += static_cast<uint64_t>(length);
  }
  uint64_t size() const { return size_; }

  // The bytes [at, at + length) of the packet, fewer past its end.
  TagLib::ByteVector read(uint64_t at, uint64_t length) {
    TagLib::ByteVector bytes;
    for (const Run& run : runs_) {
      const uint64_t end = run.packet_offset + static_cast<uint64_t>(run.length);
      if (length == 0) break;
      if (at >= end) continue;
      const uint64_t take = std::min(length, end - at);
      stream_.seek(run.file_offset + static_cast<long>(at - run.packet_offset), TagLib::IOStream::Beginning);
      const TagLib::ByteVector part = stream_.readBlock(static_cast<unsigned long>(take));
      bytes.append(part);
      if (part.size() != take) break;
      at += take;
      length -= take;
    }
    return bytes;
  }
  uint32_t u32(uint64_t at) {
    const TagLib::ByteVector v = read(at, 4);
    return v.size() == 4 ? v.toUInt(0U, false) : 0;
  }

 private:
  struct Run {
    uint64_t packet_offset;
    long file_offset;
    long length;
  };
  TagLib::IOStream& stream_;
  std::vector<Run> runs_;
  uint64_t size_ = 0;
};

// One field whose value is replaced: the field starts at `field` (its length), its value at
// `value` and ends at `end`, all packet offsets.
struct FieldCut {
  uint64_t field = 0;
  uint64_t value = 0;
  uint64_t end = 0;
  TagLib::ByteVector new_value;
};

// The cuts of the picture fields of a comment header, walked as TagLib's comment parser walks
// it; nothing when a size does not fit the header (then TagLib's reading of it depends on
// where the header ends). Every declared field lies within the header, so the header with
// its pictures cut still holds as many fields as it declares (TagLib reads none otherwise).
std::optional<std::vector<FieldCut>> picture_cuts(PacketBytes& packet, uint64_t begin, StubUse use) {
  const uint64_t size = packet.size();
  if (begin + 8 > size) return std::nullopt;
  uint64_t at = begin + 4 + packet.u32(begin);
  if (at + 4 > size) return std::nullopt;
  const uint32_t declared = packet.u32(at);
  at += 4;
  std::vector<FieldCut> cuts;
  for (uint32_t field = 0; field < declared; ++field) {
    if (at + 4 > size) return std::nullopt;
    const uint64_t length = packet.u32(at);
    const uint64_t entry = at + 4;
    if (entry + length > size) return std::nullopt;
    at = entry + length;
    if (length <= kCoverArtKeyLength + 1) continue;
    const TagLib::ByteVector start = packet.read(entry, std::min(length, kPictureKeyLength + 1));
    const bool block = has_key(start, "METADATA_BLOCK_PICTURE");
    if (!block && !has_key(start, "COVERART")) continue;
    const uint64_t value = entry + (block ? kPictureKeyLength : kCoverArtKeyLength) + 1;
    const auto read = [&](uint64_t offset, uint64_t count) { return packet.read(value + offset, count); };
    if (std::optional<TagLib::ByteVector> cut = cut_xiph_picture_value(block, at - value, read, use == StubUse::Presence)) {
      cuts.push_back({entry - 4, value, at, *std::move(cut)});
    }
  }
  return cuts;
}

}  // namespace

std::vector<Splice> ogg_picture_stub_splices(TagLib::IOStream& stream, const std::vector<std::string_view>& prefixes,
                                             StubUse use) {
  const long length = stream.length();
  // The pages up to the one that completes packet 1, numbered as TagLib numbers packets.
  std::vector<OggPage> pages;
  std::vector<unsigned int> first_packets;
  for (long at = 0, first_packet = 0;;) {
    if (pages.size() == kMostPages) return {};
    std::optional<OggPage> page = read_ogg_page(stream, at, length);
    // TagLib stops at the end of the stream, as well as at a page it cannot read.
    if (!page || (page->flags() & 0x04) != 0) return {};
    const long count = static_cast<long>(page->pieces().size());
    const long next = first_packet + count - (page->last_piece_completed() ? 0 : 1);
    at = page->end();
    pages.push_back(*std::move(page));
    first_packets.push_back(static_cast<unsigned int>(first_packet));
    if (next > 1) break;
    first_packet = next;
  }
  // Packet 1 starts a page and runs through the last page walked.
  size_t first = 0;
  while (first < pages.size() && first_packets[first] != 1) ++first;
  if (first == 0 || first == pages.size()) return {};
  const OggPage& last = pages.back();
  if (!read_ogg_page(stream, last.end(), length)) return {};
  PacketBytes packet(stream);
  for (size_t i = first; i < pages.size(); ++i) {
    packet.add_run(pages[i].data_offset(), i + 1 < pages.size() ? pages[i].data_size : pages[i].pieces().front());
  }

  const auto starts_packet = [&](std::string_view prefix) {
    return packet.read(0, prefix.size()) == TagLib::ByteVector(prefix.data(), static_cast<unsigned int>(prefix.size()));
  };
  const auto prefix = std::find_if(prefixes.begin(), prefixes.end(), starts_packet);
  if (prefix == prefixes.end()) return {};
  const std::optional<std::vector<FieldCut>> cuts = picture_cuts(packet, prefix->size(), use);
  if (!cuts || cuts->empty()) return {};
  uint64_t kept_size = packet.size();
  for (const FieldCut& cut : *cuts) kept_size -= cut.end - cut.value - cut.new_value.size();
  if (kept_size > kLargestKeptHeader) return {};

  TagLib::ByteVector data;
  uint64_t cursor = 0;
  for (const FieldCut& cut : *cuts) {
    data.append(packet.read(cursor, cut.field - cursor));
    const uint64_t field_length = cut.value - cut.field - 4 + cut.new_value.size();
    data.append(TagLib::ByteVector::fromUInt(static_cast<uint32_t>(field_length), false));
    data.append(packet.read(cut.field + 4, cut.value - cut.field - 4));
    data.append(cut.new_value);
    cursor = cut.end;
  }
  data.append(packet.read(cursor, packet.size() - cursor));
  if (data.size() != kept_size) return {};

  // The last page goes on past packet 1 with the pieces of the packets after it.
  std::vector<uint8_t> lacing = ogg_packet_lacing(static_cast<long>(kept_size));
  const long ended_at = last.pieces().front();
  size_t tail = 0;
  while (last.lacing[tail] == 255) ++tail;
  ++tail;  // past the lacing value that ends packet 1
  lacing.insert(lacing.end(), last.lacing.begin() + static_cast<long>(tail), last.lacing.end());
  stream.seek(last.data_offset() + ended_at, TagLib::IOStream::Beginning);
  const TagLib::ByteVector after = stream.readBlock(static_cast<unsigned long>(last.data_size - ended_at));
  if (static_cast<long>(after.size()) != last.data_size - ended_at) return {};
  data.append(after);

  const long replaced = last.end() - pages[first].offset;
  return {{pages[first].offset, replaced, render_ogg_pages(pages[first], last, lacing, data)}};
}

}  // namespace vornelle
