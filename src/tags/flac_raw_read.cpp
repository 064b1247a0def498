/*
 * Walks FLAC metadata blocks by hand and collects the duration, the first comment's texts and, on
 * request, the first picture. A comment or picture body is read at its declared length and
 * measured by the lengths inside it; if they run past the bytes read, it is read again with a
 * larger limit. The walk then steps over the larger of the declared and measured sizes. A body
 * that still does not fit ends the walk, and what was gathered is returned provided STREAMINFO was
 * seen.
 */
#include "tags/flac_raw_read.h"

#include <cstdint>
#include <memory>
#include <string>

#include "tags/byte_fields.h"
#include "tags/open_tag_file.h"
#include "tags/vorbis_comment_block.h"

namespace vornelle {
namespace {

constexpr int kMaxBlocks = 10000;
// One byte more than the largest length a 3-byte block header can declare.
constexpr unsigned long kMaxBlockRead = 16ul << 20;
constexpr int kStreamInfo = 0;
constexpr int kVorbisComment = 4;
constexpr int kPicture = 6;

// The bytes a Vorbis comment's own lengths cover, or 0 when they run past `v`.
uint64_t comment_content_size(const TagLib::ByteVector& v) {
  // Summed in 64 bits so that 32-bit lengths cannot wrap. A vendor of 5 bytes and one 7-byte entry
  // give 4 + 5 + 4 + 4 + 7 = 24; valid content takes at least 8 bytes, so 0 is free to mean
  // failure.
  uint64_t at = 0;
  if (v.size() < 8) return 0;
  at = 4 + static_cast<uint64_t>(little_endian32(v, 0));
  if (at + 4 > v.size()) return 0;
  const uint32_t count = little_endian32(v, static_cast<unsigned int>(at));
  at += 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > v.size()) return 0;
    at += 4 + static_cast<uint64_t>(little_endian32(v, static_cast<unsigned int>(at)));
    if (at > v.size()) return 0;
  }
  return at;
}

struct RawPicture {
  uint64_t content_size = 0;  // 0 when the picture's lengths run past the bytes read
  std::string mime;
  uint64_t data_offset = 0;
  uint64_t data_size = 0;
};

// Only a nonzero content_size makes the other fields usable, as an early return may leave some
// set. With a 9-byte mime type, no description and 100 bytes of data, the data length is at 37,
// the data at 41 and the content size is 141.
RawPicture parse_picture(const TagLib::ByteVector& v) {
  RawPicture p;
  uint64_t at = 4;  // picture type
  if (at + 4 > v.size()) return p;
  const uint64_t mime_size = big_endian(v, static_cast<unsigned int>(at), 4);
  at += 4;
  if (at + mime_size + 4 > v.size()) return p;
  p.mime.assign(v.data() + at, static_cast<size_t>(mime_size));
  at += mime_size;
  const uint64_t description_size = big_endian(v, static_cast<unsigned int>(at), 4);
  at += 4 + description_size + 16;  // description, width, height, depth, colours
  if (at + 4 > v.size()) return p;
  p.data_size = big_endian(v, static_cast<unsigned int>(at), 4);
  p.data_offset = at + 4;
  if (p.data_offset + p.data_size > v.size()) return p;
  p.content_size = p.data_offset + p.data_size;
  return p;
}

}  // namespace

std::optional<FlacRawRead> read_flac_raw(FdStream& stream, bool with_pictures) {
  long at = leading_id3v2_size(stream);
  if (stream.read_at(at, 4) != TagLib::ByteVector("fLaC", 4)) return std::nullopt;
  at += 4;
  FlacRawRead result;
  bool stream_info = false;
  bool audio_follows = false;
  // Blocks whose length is shorter than their content are read past their length a few times
  // only: each such read may be 16 MiB, and a crafted file may hold thousands of such blocks.
  int distrusted_reads = 4;
  for (int i = 0; i < kMaxBlocks; ++i) {
    const TagLib::ByteVector header = stream.read_at(at, 4);
    if (header.size() < 4) break;
    const int type = static_cast<uint8_t>(header[0]) & 0x7F;
    const bool last = (static_cast<uint8_t>(header[0]) & 0x80) != 0;
    uint64_t length = big_endian(header, 1, 3);
    at += 4;
    if (type == kStreamInfo && length >= 18 && !stream_info) {
      const TagLib::ByteVector info = stream.read_at(at, 18);
      if (info.size() < 18) break;
      // The rate is the top 20 bits of three bytes, and the sample count is 36 bits: the low 4 of
      // byte 13 and the next four bytes. 441000 samples at 44100 Hz give 10 seconds.
      const uint64_t rate = big_endian(info, 10, 3) >> 4;
      const uint64_t samples = (big_endian(info, 13, 1) & 0x0F) << 32 | big_endian(info, 14, 4);
      if (rate > 0) result.duration_seconds = static_cast<double>(samples) / static_cast<double>(rate);
      stream_info = true;
    } else if (type == kVorbisComment && !result.has_comment) {
      TagLib::ByteVector body = stream.read_at(at, static_cast<unsigned long>(length));
      uint64_t content = comment_content_size(body);
      // Comments and pictures share this allowance, which is spent only when the declared length
      // fails.
      if (content == 0 && distrusted_reads-- > 0) {
        body = stream.read_at(at, kMaxBlockRead);
        content = comment_content_size(body);
      }
      if (content == 0) break;
      // Cut to the measured size, so the parser does not see bytes of the blocks behind. Texts
      // that fail to parse count as empty, and has_comment still keeps later comment blocks from
      // being used.
      result.texts = parse_vorbis_comment_texts(body.mid(0, static_cast<unsigned int>(content))).value_or(TagTexts{});
      result.has_comment = true;
      if (content > length) length = content;
    } else if (type == kPicture && (length == 0 || (with_pictures && !result.first_picture))) {
      TagLib::ByteVector body = stream.read_at(at, static_cast<unsigned long>(length));
      RawPicture picture = parse_picture(body);
      if (picture.content_size == 0 && distrusted_reads-- > 0) {
        body = stream.read_at(at, kMaxBlockRead);
        picture = parse_picture(body);
      }
      if (picture.content_size == 0) break;
      if (with_pictures && !result.first_picture) {
        auto bytes = std::make_shared<TagLib::ByteVector>(body);
        const std::string_view view(bytes->data() + picture.data_offset, static_cast<size_t>(picture.data_size));
        result.first_picture = TagPicture{picture.mime, PictureBytes(std::move(bytes), view)};
      }
      // Only ever raises the length, so extra bytes after the image in a longer block are still
      // skipped.
      if (picture.content_size > length) length = picture.content_size;
    }
    if (!stream_info) return std::nullopt;  // STREAMINFO comes first
    at += static_cast<long>(length);
    if (last) {
      // STREAMINFO's count is trusted only where audio frames follow the metadata.
      const TagLib::ByteVector sync = stream.read_at(at, 2);
      // Accepts FF F8 and FF F9, whose low bit tells fixed from variable block size.
      audio_follows = sync.size() == 2 && static_cast<uint8_t>(sync[0]) == 0xFF &&
                      (static_cast<uint8_t>(sync[1]) & 0xFE) == 0xF8;
      break;
    }
  }
  if (!stream_info) return std::nullopt;
  // A walk that stopped before a last block also lands here, and keeps its texts and picture but
  // loses the duration.
  if (!audio_follows) result.duration_seconds = 0.0;
  return result;
}

}  // namespace vornelle
