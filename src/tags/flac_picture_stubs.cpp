#include "tags/flac_picture_stubs.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "tags/id3v2_picture_stubs.h"
#include "tags/picture_stubs.h"
#include "tags/stream_read.h"

namespace vornelle {
namespace {

constexpr int kPictureBlock = 6;

// Where a picture block's image starts within the block body and how long it is, read as
// TagLib's picture parser reads it; nothing when the parser would refuse the block (its
// fields run past the block), so that such a block is left to be refused as it is.
struct ImageExtent {
  long start = 0;
  long length = 0;
};

std::optional<ImageExtent> image_extent(TagLib::IOStream& stream, long body, long body_length) {
  if (body_length < 32) return std::nullopt;
  const TagLib::ByteVector head = read_at(stream, body, 8);
  if (head.size() < 8) return std::nullopt;
  const long mime_length = head.toUInt(4U, true);
  if (8 + mime_length + 24 > body_length) return std::nullopt;
  const TagLib::ByteVector description = read_at(stream, body + 8 + mime_length, 4);
  if (description.size() < 4) return std::nullopt;
  const long description_length = description.toUInt(0U, true);
  const long after_description = 12 + mime_length + description_length;
  if (after_description + 20 > body_length) return std::nullopt;
  const TagLib::ByteVector data_length = read_at(stream, body + after_description + 16, 4);
  if (data_length.size() < 4) return std::nullopt;
  const ImageExtent image{after_description + 20, static_cast<long>(data_length.toUInt(0U, true))};
  if (image.start + image.length > body_length) return std::nullopt;
  return image;
}

// Cuts one picture block whose 4-byte header starts at `block`.
void cut_picture(TagLib::IOStream& stream, long block, long body_length, std::vector<Splice>& splices) {
  const long body = block + 4;
  const std::optional<ImageExtent> image = image_extent(stream, body, body_length);
  if (!image) return;
  const long keep = std::min(image->length, kStubPictureBytes);
  // Bytes after the image are part of the block too; the parser ignores them.
  if (image->start + keep == body_length) return;
  const uint32_t new_length = static_cast<uint32_t>(image->start + keep);
  splices.push_back({block + 1, 3, TagLib::ByteVector::fromUInt(new_length, true).mid(1, 3)});
  splices.push_back({body + image->start - 4, 4, TagLib::ByteVector::fromUInt(static_cast<uint32_t>(keep), true)});
  splices.push_back({body + image->start + keep, body_length - image->start - keep, {}});
}

// Where the ID3v2 tag at the stream's start ends, footer included, as TagLib sizes it.
std::optional<long> id3v2_tag_end(TagLib::IOStream& stream) {
  const TagLib::ByteVector header = read_at(stream, 0, 10);
  if (header.size() < 10 || !header.startsWith("ID3")) return std::nullopt;
  const auto version = static_cast<uint8_t>(header[3]);
  if ((version != 3 && version != 4) || static_cast<uint8_t>(header[4]) == 0xFF) return std::nullopt;
  long size = 0;
  for (unsigned int i = 6; i < 10; ++i) {
    if ((static_cast<uint8_t>(header[i]) & 0x80) != 0) return std::nullopt;
    size = size << 7 | static_cast<uint8_t>(header[i]);
  }
  const bool footer = (static_cast<uint8_t>(header[5]) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

}  // namespace

std::vector<Splice> flac_picture_stub_splices(TagLib::IOStream& stream) {
  const long size = stream.length();
  // TagLib looks for the metadata after an ID3v2 tag at the start, whose pictures are cut too.
  const std::optional<long> tag_end = id3v2_tag_end(stream);
  const long start = tag_end.value_or(0);
  // The tag is walked first, so that a walk over the bytes fetched so far finds its pictures
  // before it needs the bytes after them.
  std::vector<Splice> splices;
  if (tag_end) splices = id3v2_picture_stub_splices(stream);
  const TagLib::ByteVector marker = read_at(stream, start, 4);
  // A file that ends there holds no FLAC stream for TagLib, whatever the tag holds.
  if (marker.size() < 4) return splices;
  if (marker != TagLib::ByteVector("fLaC")) return {};
  // Every block takes at least its 4-byte header, so the walk ends within the file.
  for (long block = start + 4; block + 4 <= size;) {
    const TagLib::ByteVector header = read_at(stream, block, 4);
    if (header.size() < 4) break;
    const auto flags = static_cast<uint8_t>(header[0]);
    const long body_length = header.toUInt(1U, 3U, true);
    if (block + 4 + body_length > size) break;
    if ((flags & 0x7F) == kPictureBlock) cut_picture(stream, block, body_length, splices);
    if ((flags & 0x80) != 0) break;
    block += 4 + body_length;
  }
  return splices;
}

}  // namespace vornelle
