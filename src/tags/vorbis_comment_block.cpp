/*
 * Finds the Vorbis comment of a FLAC stream and turns it into the five texts of TagTexts.
 * find_flac_comment walks the metadata block headers to the comment's offset and stated length,
 * the two read functions fetch the bytes there, and parse_vorbis_comment_texts works on those
 * bytes alone, without the stream. No state is kept between calls other than the stream itself.
 */
#include "tags/vorbis_comment_block.h"

#include <array>
#include <cstdint>
#include <string_view>

#include <taglib/tstring.h>

#include "tags/open_tag_file.h"
#include "tags/taglib_utf8.h"

namespace vornelle {
namespace {

// The caller must have checked that four bytes exist from `at`. Going through uint8_t keeps a byte
// such as 0xFF from being sign-extended over the higher ones.
uint32_t little_endian_u32(const TagLib::ByteVector& v, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(v[at])) | static_cast<uint32_t>(static_cast<uint8_t>(v[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(v[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(v[at + 3])) << 24;
}

// Only `a` is folded, so `upper` must already be in upper case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<TagTexts> parse_vorbis_comment_texts(const TagLib::ByteVector& block) {
  const size_t size = block.size();
  // Lengths are added in 64 bits: a 32-bit length near 2^32 must not wrap back into range.
  uint64_t at = 0;
  if (size < 4) return std::nullopt;
  // Steps over the vendor text: with a vendor length of 10, the field count is read at offset 14.
  at = 4 + static_cast<uint64_t>(little_endian_u32(block, 0));
  if (at + 4 > size) return std::nullopt;
  const uint32_t count = little_endian_u32(block, static_cast<size_t>(at));
  at += 4;

  TagTexts texts;
  const std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> fields{{
      {"TITLE", &texts.title},
      {"ARTIST", &texts.artist},
      {"ALBUM", &texts.album},
      {"GENRE", &texts.genre},
      {"COMMENT", &texts.comment},
  }};
  for (uint32_t i = 0; i < count; ++i) {
    // A count larger than the fields present ends here, and the texts found so far are dropped
    // with it.
    if (at + 4 > size) return std::nullopt;
    const uint64_t length = little_endian_u32(block, static_cast<size_t>(at));
    at += 4;
    if (at + length > size) return std::nullopt;
    const std::string_view field(block.data() + at, static_cast<size_t>(length));
    at += length;
    const size_t equals = field.find('=');
    // A field without '=' is skipped and does not fail the block.
    if (equals == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, equals);
    for (const auto& [wanted, slot] : fields) {
      if (slot->has_value() || !equals_ignoring_ascii_case(name, wanted)) continue;
      const std::string_view value = field.substr(equals + 1);
      // Decoded the way TagLib decodes its own values, so ill-formed bytes end up alike.
      *slot = taglib_utf8(TagLib::String(TagLib::ByteVector(value.data(), static_cast<unsigned int>(value.size())),
                                         TagLib::String::UTF8));
    }
  }
  return texts;
}

namespace {

struct BlockPlace {
  long body = 0;    // offset of the body
  long length = 0;  // as the header says
};

std::optional<BlockPlace> find_flac_comment(FdStream& stream) {
  constexpr int kMaxBlocks = 10000;
  constexpr int kVorbisComment = 4;
  long at = leading_id3v2_size(stream);
  if (stream.read_at(at, 4) != TagLib::ByteVector("fLaC", 4)) return std::nullopt;
  at += 4;
  for (int i = 0; i < kMaxBlocks; ++i) {
    const TagLib::ByteVector header = stream.read_at(at, 4);
    if (header.size() < 4) return std::nullopt;
    const uint8_t flags = static_cast<uint8_t>(header[0]);
    // The length is 24 bits, big-endian, unlike the little-endian lengths inside the comment:
    // bytes 00 01 02 give 258.
    const long length = static_cast<long>(static_cast<uint8_t>(header[1])) << 16 |
                        static_cast<long>(static_cast<uint8_t>(header[2])) << 8 | static_cast<uint8_t>(header[3]);
    at += 4;
    // Tested before the last-block flag, so a comment that is itself the last block (first byte
    // 0x84) is still found.
    if ((flags & 0x7F) == kVorbisComment) return BlockPlace{at, length};
    if (flags & 0x80) return std::nullopt;  // the last metadata block
    at += length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TagLib::ByteVector> read_flac_vorbis_comment_block(FdStream& stream) {
  const std::optional<BlockPlace> place = find_flac_comment(stream);
  if (!place) return std::nullopt;
  TagLib::ByteVector body = stream.read_at(place->body, static_cast<unsigned long>(place->length));
  if (static_cast<long>(body.size()) != place->length) return std::nullopt;
  return body;
}

std::optional<TagTexts> read_flac_comment_texts(FdStream& stream) {
  constexpr unsigned long kMaxDistrustedComment = 16ul << 20;
  const std::optional<BlockPlace> place = find_flac_comment(stream);
  if (!place) return std::nullopt;
  const TagLib::ByteVector body = stream.read_at(place->body, static_cast<unsigned long>(place->length));
  // A body that arrives whole can still fail to parse, when the stated length cuts the comment
  // off; that case and a short read both go on to the second read.
  if (static_cast<long>(body.size()) == place->length) {
    if (std::optional<TagTexts> texts = parse_vorbis_comment_texts(body)) return texts;
  }
  // Bytes after the comment do no harm here, as the parser stops after the counted fields.
  return parse_vorbis_comment_texts(stream.read_at(place->body, kMaxDistrustedComment));
}

}  // namespace vornelle
