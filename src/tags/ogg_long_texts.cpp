#include "tags/ogg_long_texts.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tags/ogg_pages.h"
#include "tags/tag_access.h"

namespace vornelle {
namespace {

constexpr const char* kUnexpectedLayout = "The Ogg pages TagLib saved are not laid out as expected";
constexpr long kCommentPacket = 1;  // after the identification header, in all three codecs
constexpr long kSplitSize = 32 * 255;  // TagLib's page size when a packet group needs several
constexpr uint8_t kContinued = 0x01;
constexpr uint8_t kFirstOfStream = 0x02;
constexpr uint8_t kLastOfStream = 0x04;
constexpr long kSearchChunk = 1 << 16;

// Bytes of a packet: owned, or lent by the caller (a long value).
struct Bytes {
  TagLib::ByteVector owned;
  const char* lent = nullptr;
  long size = 0;
  const char* data() const { return lent != nullptr ? lent : owned.data(); }
};
using Packet = std::vector<Bytes>;

Bytes owned_bytes(const TagLib::ByteVector& v) { return Bytes{v, nullptr, static_cast<long>(v.size())}; }

long packet_size(const Packet& packet) {
  long size = 0;
  for (const Bytes& b : packet) size += b.size;
  return size;
}

// One page as TagLib's pagination lays out a group of packets.
struct Part {
  size_t packet = 0;
  long from = 0;
  long length = 0;
};
struct PlannedPage {
  bool continued = false;
  std::vector<Part> parts;
  std::vector<uint8_t> lacing;
};

// TagLib 1.13 puts a group of packets on one page while its lacing fits in 255 values; else
// each packet on pages of its own, 8160 bytes a page (a packet of no bytes gets no page). The
// last packet ends without its closing lacing value when it continues past the group.
std::vector<PlannedPage> taglib_pagination(const std::vector<long>& sizes, bool first_continued,
                                           bool last_completed) {
  long table = 0;
  for (const long size : sizes) table += size / 255 + 1;
  std::vector<PlannedPage> pages;
  const auto lace = [](PlannedPage& page, long size, bool completed) {
    page.lacing.insert(page.lacing.end(), static_cast<size_t>(size / 255), 255);
    if (completed) page.lacing.push_back(static_cast<uint8_t>(size % 255));
  };
  if (table <= 255) {
    PlannedPage page;
    page.continued = first_continued;
    for (size_t i = 0; i < sizes.size(); ++i) {
      page.parts.push_back({i, 0, sizes[i]});
      lace(page, sizes[i], i + 1 < sizes.size() || last_completed);
    }
    pages.push_back(std::move(page));
    return pages;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    bool continued = first_continued && i == 0;
    for (long pos = 0; pos < sizes[i]; pos += kSplitSize) {
      const bool last_split = pos + kSplitSize >= sizes[i];
      PlannedPage page;
      page.continued = continued;
      const long length = std::min(kSplitSize, sizes[i] - pos);
      page.parts.push_back({i, pos, length});
      lace(page, length, last_split && (i + 1 < sizes.size() || last_completed));
      pages.push_back(std::move(page));
      continued = true;
    }
  }
  return pages;
}

uint32_t little_endian(const char* p) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(p[i]);
  return value;
}

TagLib::ByteVector little_endian_bytes(uint32_t value) {
  TagLib::ByteVector bytes(4, '\0');
  for (unsigned int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

void put_little_endian(TagLib::ByteVector& v, unsigned int at, uint32_t value) {
  for (unsigned int i = 0; i < 4; ++i) v[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The header and lacing TagLib renders for `page`, its checksum zero: `fields` carries the
// granule position and serial number (bytes 6 to 17) of TagLib's first page; a page on which
// no packet ends has no granule position (all bits set).
TagLib::ByteVector render_header(const PlannedPage& page, uint32_t sequence, const TagLib::ByteVector& fields) {
  TagLib::ByteVector header("OggS", 4);
  header.append('\0');
  uint8_t flags = page.continued ? kContinued : 0;
  if (sequence == 0) flags |= kFirstOfStream;
  header.append(static_cast<char>(flags));
  const bool ends_packet = std::any_of(page.lacing.begin(), page.lacing.end(), [](uint8_t lace) { return lace < 255; });
  header.append(ends_packet ? fields.mid(6, 8) : TagLib::ByteVector(8, '\xFF'));
  header.append(fields.mid(14, 4));
  header.append(little_endian_bytes(sequence));
  header.append(TagLib::ByteVector(4, '\0'));
  header.append(static_cast<char>(page.lacing.size()));
  for (const uint8_t lace : page.lacing) header.append(static_cast<char>(lace));
  return header;
}

// The page header with its checksum zero, as read.
TagLib::ByteVector header_without_crc(TransactionStream& staged, const OggPage& page) {
  TagLib::ByteVector header = staged.read_at(page.offset, static_cast<unsigned long>(page.data_offset() - page.offset));
  for (unsigned int i = 22; i < 26 && i < header.size(); ++i) header[i] = '\0';
  return header;
}

long first_page_offset(TagLib::IOStream& stream, long length) {
  for (long at = 0; at < length; at += kSearchChunk) {
    stream.seek(at, TagLib::IOStream::Beginning);
    const int found = stream.readBlock(kSearchChunk + 3).find("OggS");
    if (found >= 0) return at + found;
  }
  return -1;
}

// The pages TagLib takes as holding the comment packet: the first that holds a piece of it
// and the one it ends on, with the index of the first page's first packet.
struct CommentPages {
  OggPage first;
  OggPage last;
  long first_packet = 0;
};

std::optional<CommentPages> find_comment_pages(TagLib::IOStream& stream) {
  const long length = stream.length();
  long offset = first_page_offset(stream, length);
  long packet = 0;
  std::optional<CommentPages> found;
  while (offset >= 0) {
    std::optional<OggPage> page = read_ogg_page(stream, offset, length);
    if (!page) return std::nullopt;
    const long count = static_cast<long>(page->pieces().size());
    const long next = packet + count - (page->last_piece_completed() ? 0 : 1);
    // TagLib finds no packet on or past the last page of the stream.
    if (page->flags() & kLastOfStream) return std::nullopt;
    if (!found && packet <= kCommentPacket && kCommentPacket < packet + count) {
      found = CommentPages{*page, *page, packet};
    }
    if (found && next > kCommentPacket) {
      found->last = *page;
      return found;
    }
    packet = next;
    offset = page->end();
  }
  return std::nullopt;
}

// A packet's field "NAME=placeholder" and where its length and value start in the packet.
struct HeldField {
  LongTextPlaceholders::Held* held;
  long length_at;
  long value_from;
};

// The held fields in the comment packet TagLib rendered: after the codec's signature, the
// vendor text and the field count.
std::optional<std::vector<HeldField>> find_held_fields(LongTextPlaceholders& texts, const TagLib::ByteVector& packet) {
  const long size = static_cast<long>(packet.size());
  long at = 0;
  if (packet.startsWith(TagLib::ByteVector("\x03vorbis", 7))) at = 7;
  else if (packet.startsWith("OpusTags")) at = 8;
  if (at + 4 > size) return std::nullopt;
  at += 4 + static_cast<long>(little_endian(packet.data() + at));
  if (at + 4 > size) return std::nullopt;
  const uint32_t count = little_endian(packet.data() + at);
  at += 4;
  std::vector<HeldField> fields;
  for (uint32_t i = 0; i < count && at + 4 <= size; ++i) {
    const long length = static_cast<long>(little_endian(packet.data() + at));
    if (at + 4 + length > size) return std::nullopt;
    for (auto& [field, held] : texts.held()) {
      const std::string name = std::string(xiph_field_name(field)) + "=";
      const std::string expected = name + held.placeholder;
      if (length != static_cast<long>(expected.size()) || held.value_at >= 0) continue;
      if (packet.mid(static_cast<unsigned int>(at + 4), static_cast<unsigned int>(length)) !=
          TagLib::ByteVector(expected.data(), static_cast<unsigned int>(expected.size()))) {
        continue;
      }
      held.value_at = 0;  // found; the staged offset is set once the pages are laid out
      fields.push_back({&held, at, at + 4 + static_cast<long>(name.size())});
    }
    at += 4 + length;
  }
  for (const HeldField& f : fields) f.held->value_at = -1;
  if (fields.size() != texts.held().size()) return std::nullopt;
  return fields;
}

// The comment packet with each placeholder replaced by its value, borrowed, and each field
// length fixed.
Packet with_values(const TagLib::ByteVector& packet, const std::vector<HeldField>& fields) {
  Packet out;
  long from = 0;
  const auto keep = [&](long to) {
    if (to > from) out.push_back(owned_bytes(packet.mid(static_cast<unsigned int>(from), static_cast<unsigned int>(to - from))));
    from = to;
  };
  for (const HeldField& f : fields) {
    keep(f.length_at);
    const long name_length = f.value_from - (f.length_at + 4);
    out.push_back(owned_bytes(little_endian_bytes(static_cast<uint32_t>(name_length + static_cast<long>(f.held->value.size())))));
    from = f.length_at + 4;
    keep(f.value_from);
    out.push_back(Bytes{{}, f.held->value.data(), static_cast<long>(f.held->value.size())});
    from = f.value_from + static_cast<long>(f.held->placeholder.size());
  }
  keep(static_cast<long>(packet.size()));
  return out;
}

// The bytes [from, from + length) of `packet`, as slices of its pieces.
std::vector<Bytes> slice(const Packet& packet, long from, long length) {
  std::vector<Bytes> out;
  long start = 0;
  for (const Bytes& b : packet) {
    const long end = start + b.size;
    const long a = std::max(from, start);
    const long z = std::min(from + length, end);
    if (a < z) {
      if (b.lent != nullptr) {
        out.push_back(Bytes{{}, b.lent + (a - start), z - a});
      } else {
        out.push_back(owned_bytes(b.owned.mid(static_cast<unsigned int>(a - start), static_cast<unsigned int>(z - a))));
      }
    }
    start = end;
  }
  return out;
}

// Gives every page from `offset` on, to the last page of the stream, a sequence number
// `delta` higher and its checksum anew, as TagLib renumbers them.
void renumber_following_pages(TransactionStream& staged, long offset, long delta) {
  while (true) {
    const std::optional<OggPage> page = read_ogg_page(staged, offset, staged.length());
    if (!page) return;
    TagLib::ByteVector bytes = staged.read_at(page->offset, static_cast<unsigned long>(page->end() - page->offset));
    put_little_endian(bytes, 18, static_cast<uint32_t>(page->header.toUInt(18U, false) + delta));
    put_little_endian(bytes, 22, 0);
    put_little_endian(bytes, 22, ogg_crc_update(0, bytes.data(), bytes.size()));
    staged.insert(bytes.mid(18, 8), static_cast<unsigned long>(page->offset + 18), 8);
    if (page->flags() & kLastOfStream) return;
    offset = page->end();
  }
}

}  // namespace

std::optional<std::string> splice_ogg_long_texts(LongTextPlaceholders& texts, TransactionStream& staged,
                                                 TagLib::IOStream& original) {
  const std::optional<CommentPages> pages = find_comment_pages(original);
  if (!pages) return kUnexpectedLayout;
  // The group TagLib paginated: the first page's packets and the last page's after the first.
  std::vector<long> sizes = pages->first.pieces();
  const size_t comment = static_cast<size_t>(kCommentPacket - pages->first_packet);
  if (pages->last.offset != pages->first.offset) {
    const std::vector<long> last = pages->last.pieces();
    sizes.insert(sizes.end(), last.begin() + 1, last.end());
  }
  const bool first_continued = (pages->first.flags() & kContinued) != 0;
  const bool last_completed = pages->last.last_piece_completed();
  const uint32_t first_sequence = pages->first.header.toUInt(18U, false);

  // Read the group back from TagLib's pages: the placeholder's comment packet is the one size
  // not known from the original.
  std::vector<Packet> packets(sizes.size());
  std::vector<OggPage> saved;
  long offset = pages->first.offset;
  for (size_t at = 0; at < packets.size();) {
    const std::optional<OggPage> page = read_ogg_page(staged, offset, staged.length());
    if (!page || saved.size() > static_cast<size_t>(staged.length() / 27)) return kUnexpectedLayout;
    saved.push_back(*page);
    const std::vector<long> pieces = page->pieces();
    long data = page->data_offset();
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (at >= packets.size()) return kUnexpectedLayout;
      if (pieces[i] > 0) {
        packets[at].push_back(owned_bytes(staged.read_at(data, static_cast<unsigned long>(pieces[i]))));
      }
      data += pieces[i];
      const bool ends = i + 1 < pieces.size() || page->last_piece_completed();
      const bool group_end = at + 1 == packets.size() && at != comment && packet_size(packets[at]) == sizes[at];
      if (ends || group_end) ++at;
    }
    offset = page->end();
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i != comment && packet_size(packets[i]) != sizes[i]) return kUnexpectedLayout;
  }
  sizes[comment] = packet_size(packets[comment]);

  // TagLib's pages must be those of the pagination below, or its save of the values could
  // not be told.
  // The granule position of a page on which a packet ends, as TagLib gave it.
  TagLib::ByteVector fields = saved.back().header;
  for (const OggPage& page : saved) {
    if (std::any_of(page.lacing.begin(), page.lacing.end(), [](uint8_t lace) { return lace < 255; })) {
      fields = page.header;
      break;
    }
  }
  const std::vector<PlannedPage> placeholder_plan = taglib_pagination(sizes, first_continued, last_completed);
  if (placeholder_plan.size() != saved.size()) return kUnexpectedLayout;
  for (size_t i = 0; i < saved.size(); ++i) {
    const uint32_t sequence = first_sequence + static_cast<uint32_t>(i);
    if (header_without_crc(staged, saved[i]) != render_header(placeholder_plan[i], sequence, fields)) {
      return kUnexpectedLayout;
    }
  }
  const long region = saved.front().offset;
  const long region_length = saved.back().end() - region;

  TagLib::ByteVector placeholder_packet;
  for (const Bytes& b : packets[comment]) placeholder_packet.append(b.owned);
  std::optional<std::vector<HeldField>> held = find_held_fields(texts, placeholder_packet);
  if (!held) return kUnexpectedLayout;
  packets[comment] = with_values(placeholder_packet, *held);
  sizes[comment] = packet_size(packets[comment]);
  if (sizes[comment] > 0x7FFFFFFFL) return "The texts are too long for an Ogg comment packet";

  // The pages of TagLib's save of the values, their checksums over the borrowed bytes.
  const std::vector<PlannedPage> plan = taglib_pagination(sizes, first_continued, last_completed);
  std::vector<Bytes> laid_out;
  for (size_t i = 0; i < plan.size(); ++i) {
    TagLib::ByteVector header = render_header(plan[i], first_sequence + static_cast<uint32_t>(i), fields);
    uint32_t crc = ogg_crc_update(0, header.data(), header.size());
    std::vector<Bytes> body;
    for (const Part& part : plan[i].parts) {
      for (Bytes& b : slice(packets[part.packet], part.from, part.length)) {
        crc = ogg_crc_update(crc, b.data(), static_cast<size_t>(b.size));
        body.push_back(std::move(b));
      }
    }
    put_little_endian(header, 22, crc);
    laid_out.push_back(owned_bytes(header));
    for (Bytes& b : body) laid_out.push_back(std::move(b));
  }

  const TagLib::ByteVector placeholder_pages = staged.read_at(region, static_cast<unsigned long>(region_length));
  staged.removeBlock(static_cast<unsigned long>(region), static_cast<unsigned long>(region_length));
  long at = region;
  for (const Bytes& b : laid_out) {
    if (b.lent != nullptr) {
      staged.insert_borrowed(at, 0, b.lent, b.size);
      for (const HeldField& f : *held) {
        LongTextPlaceholders::Held& h = *f.held;
        if (b.lent >= h.value.data() && b.lent < h.value.data() + h.value.size()) {
          if (h.runs.empty()) h.value_at = at;
          h.runs.emplace_back(at, b.size);
        }
      }
    } else {
      staged.insert(b.owned, static_cast<unsigned long>(at), 0);
    }
    at += b.size;
  }
  const long delta = static_cast<long>(plan.size()) - static_cast<long>(placeholder_plan.size());
  if (delta != 0) renumber_following_pages(staged, at, delta);
  texts.set_view({Splice{region, at - region, placeholder_pages}});
  return std::nullopt;
}

}  // namespace vornelle
