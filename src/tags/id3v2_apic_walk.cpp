#include "tags/id3v2_apic_walk.h"

#include <algorithm>
#include <cstdint>

#include "tags/stream_read.h"

namespace vornelle {
namespace {

constexpr long kHeader = kId3v2Header;
// How much of an APIC frame's start is read to find where its image begins.
constexpr unsigned long kApicPrefix = 512;

uint8_t byte(const TagLib::ByteVector& v, unsigned int i) { return static_cast<uint8_t>(v[i]); }

bool valid_frame_id(const TagLib::ByteVector& id) {
  if (id.size() != 4) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

std::optional<long> syncsafe(const TagLib::ByteVector& v, unsigned int at) {
  long value = 0;
  for (unsigned int i = at; i < at + 4; ++i) {
    if (byte(v, i) & 0x80) return std::nullopt;
    value = (value << 7) | byte(v, i);
  }
  return value;
}

// Where an APIC frame body's image starts, read as TagLib's picture frame parser reads it:
// text encoding, NUL-terminated MIME text, picture type, description terminated for its
// encoding. Nothing when the parser would take the image from elsewhere (a missing
// terminator) or the start lies beyond the prefix read.
std::optional<long> apic_image_start(const TagLib::ByteVector& body, long body_size) {
  if (body_size < 5 || body.size() < 5) return std::nullopt;
  const auto encoding = byte(body, 0);
  const int mime_end = body.find('\0', 1);
  if (mime_end < 0) return std::nullopt;
  long pos = mime_end + 1;
  if (pos + 1 >= body_size) return std::nullopt;  // no picture at all
  ++pos;  // the picture type
  // UTF-16 (1), UTF-16BE (2) and UTF-16LE (4, as TagLib numbers its encodings) end in two NULs.
  const bool wide = encoding == 1 || encoding == 2 || encoding == 4;
  const TagLib::ByteVector terminator(wide ? 2 : 1, '\0');
  const int end = body.find(terminator, static_cast<unsigned int>(pos), wide ? 2 : 1);
  if (end < pos) return std::nullopt;
  return end + static_cast<long>(terminator.size());
}

}  // namespace

TagLib::ByteVector id3v2_syncsafe_bytes(long value) {
  TagLib::ByteVector v(4, '\0');
  for (int i = 3; i >= 0; --i, value >>= 7) v[static_cast<unsigned int>(i)] = static_cast<char>(value & 0x7F);
  return v;
}

TagLib::ByteVector id3v2_frame_size_bytes(int version, long size) {
  return version == 4 ? id3v2_syncsafe_bytes(size) : TagLib::ByteVector::fromUInt(static_cast<unsigned int>(size), true);
}

std::optional<Id3v2ApicImages> id3v2_apic_images(TagLib::IOStream& stream) {
  const TagLib::ByteVector header = read_at(stream, 0, kHeader);
  if (header.size() < kHeader || !header.startsWith("ID3")) return std::nullopt;
  const uint8_t version = byte(header, 3);
  if ((version != 3 && version != 4) || byte(header, 4) == 0xFF || byte(header, 5) != 0) return std::nullopt;
  const std::optional<long> tag_size = syncsafe(header, 6);
  if (!tag_size || kHeader + *tag_size > stream.length()) return std::nullopt;
  const long tag_end = kHeader + *tag_size;
  // The frame ID at `at`, as TagLib sees it: nothing past the tag's end.
  auto id_at = [&](long at) { return at + 4 <= tag_end ? read_at(stream, at, 4) : TagLib::ByteVector(); };

  Id3v2ApicImages found;
  found.version = version;
  found.tag_size = *tag_size;
  for (long frame = kHeader; frame < tag_end - kHeader;) {
    const TagLib::ByteVector h = read_at(stream, frame, kHeader);
    if (h.size() < kHeader || h[0] == '\0') break;  // padding
    if (!valid_frame_id(h.mid(0, 4))) break;
    long size = 0;
    if (version == 4) {
      const std::optional<long> safe = syncsafe(h, 4);
      if (!safe) break;
      size = *safe;
      // TagLib takes a plain-integer size instead where only that one points at a frame.
      if (size > kId3v2LargestUncheckedFrame && !valid_frame_id(id_at(frame + kHeader + size)) &&
          valid_frame_id(id_at(frame + kHeader + static_cast<long>(h.toUInt(4U, true))))) {
        break;
      }
    } else {
      size = h.toUInt(4U, true);
    }
    if (size <= 0 || frame + kHeader + size > tag_end) break;
    const uint8_t format_flags = byte(h, 9);
    const bool plain = version == 4 ? (format_flags & 0x4F) == 0 : (format_flags & 0xE0) == 0;
    // A data length indicator, compression, encryption or unsynchronisation lets TagLib take a
    // frame's data from past its size, out of the frames that follow (a picture among them):
    // such a tag is read as it is.
    if (!plain) return std::nullopt;
    if (h.startsWith("APIC")) {
      const long body = frame + kHeader;
      const TagLib::ByteVector prefix = read_at(stream, body, std::min<unsigned long>(kApicPrefix, size));
      if (const std::optional<long> start = apic_image_start(prefix, size)) {
        found.images.push_back(Id3v2ApicImage{frame, size, body + *start, size - *start});
      }
    }
    frame += kHeader + size;
  }
  return found;
}

}  // namespace vornelle
