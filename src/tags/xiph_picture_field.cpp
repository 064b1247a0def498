#include "tags/xiph_picture_field.h"

#include <algorithm>

#include "common/byte_vectors.h"
#include "tags/picture_stubs.h"

namespace vornelle {
namespace {

// A MIME text and description longer than this together are not worth walking past.
constexpr uint64_t kLongestPictureHeader = 1u << 16;
// The value's start is read in one go up to this many characters, which holds the header
// of every picture seen in practice.
constexpr uint64_t kFirstRead = 1024;
// A text checked whole is read in chunks of this many characters (a multiple of four).
constexpr uint64_t kCheckedChunk = 64u << 10;

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The decoded size of a base64 value of `length` characters ending in `last`, as TagLib's
// decoder takes its last quad: two characters of the alphabet, then '=' (one byte, whatever
// the fourth character is), or a third character of the alphabet and '=' (two bytes), or a
// third and fourth (three bytes); nothing otherwise.
std::optional<uint64_t> decoded_size(const TagLib::ByteVector& last, uint64_t length) {
  if (last.size() != 4 || sextet(last[0]) < 0 || sextet(last[1]) < 0) return std::nullopt;
  uint64_t padding = 0;
  if (last[2] == '=') {
    padding = 2;
  } else if (sextet(last[2]) < 0) {
    return std::nullopt;
  } else if (last[3] == '=') {
    padding = 1;
  } else if (sextet(last[3]) < 0) {
    return std::nullopt;
  }
  return length / 4 * 3 - padding;
}

// Whether every byte of `text` is of the base64 alphabet ('=' is not), sixteen at a time.
bool all_of_alphabet(const TagLib::ByteVector& text) {
  const char* at = text.data();
  const char* const end = at + text.size();
  for (; static_cast<size_t>(end - at) >= kVectorSize; at += kVectorSize) {
    const ByteVector v = load_vector(at);
    // Upper and lower case letters fold onto 'a'..'z'; nothing else folds there.
    const auto letter = (v | 0x20) - 'a' < 26;
    const auto digit = v - '0' < 10;
    if (any_lane(~(letter | digit | (v == '+') | (v == '/')))) return false;
  }
  for (; at < end; ++at) {
    if (sextet(*at) < 0) return false;
  }
  return true;
}

enum class TextCheck { Decodes, Refused, Unread };

// Whether TagLib's decoder takes a base64 text of `length` characters (it returns nothing,
// and the picture is dropped, unless the length is a multiple of four and every quad but the
// last is four characters of the alphabet), reading it in chunks; Unread when one does not
// arrive. Stops at the first chunk that holds a refused character.
TextCheck check_text(uint64_t length, const ValueReader& read) {
  if (length % 4 != 0 || length < 4) return TextCheck::Refused;
  for (uint64_t at = 0; at < length - 4; at += kCheckedChunk) {
    const uint64_t count = std::min(kCheckedChunk, length - 4 - at);
    const TagLib::ByteVector chunk = read(at, count);
    if (chunk.size() != count) return TextCheck::Unread;
    if (!all_of_alphabet(chunk)) return TextCheck::Refused;
  }
  const TagLib::ByteVector last = read(length - 4, 4);
  if (last.size() != 4) return TextCheck::Unread;
  return decoded_size(last, length) ? TextCheck::Decodes : TextCheck::Refused;
}

// Decodes whole quads of the alphabet, none of them padded; nothing on any other character.
std::optional<TagLib::ByteVector> decode_quads(const TagLib::ByteVector& text) {
  TagLib::ByteVector out;
  for (unsigned int at = 0; at + 4 <= text.size(); at += 4) {
    uint32_t bits = 0;
    for (unsigned int i = 0; i < 4; ++i) {
      const int value = sextet(text[at + i]);
      if (value < 0) return std::nullopt;
      bits = bits << 6 | static_cast<uint32_t>(value);
    }
    out.append(static_cast<char>(bits >> 16));
    out.append(static_cast<char>(bits >> 8));
    out.append(static_cast<char>(bits));
  }
  return out;
}

// The value's decoded start, read and checked quad by quad, never into the last quad (whose
// padding ends the decoding).
class DecodedStart {
 public:
  DecodedStart(uint64_t length, const ValueReader& read) : length_(length), read_(read) {}

  // The first `count` decoded bytes.
  std::optional<TagLib::ByteVector> first(uint64_t count) {
    const uint64_t characters = (count + 2) / 3 * 4;
    if (characters > length_ - 4) return std::nullopt;
    if (characters > text_.size()) {
      const uint64_t wanted = std::min(length_ - 4, std::max(characters, kFirstRead)) / 4 * 4;
      text_ = read_(0, wanted);
      if (text_.size() != wanted) return std::nullopt;
    }
    std::optional<TagLib::ByteVector> decoded = decode_quads(text_.mid(0, static_cast<unsigned int>(characters)));
    if (!decoded) return std::nullopt;
    return decoded->mid(0, static_cast<unsigned int>(count));
  }

 private:
  uint64_t length_;
  const ValueReader& read_;
  TagLib::ByteVector text_;
};

}  // namespace

std::optional<TagLib::ByteVector> cut_xiph_picture_value(bool picture_block, uint64_t value_length,
                                                          const ValueReader& read, bool check_whole_text) {
  if (value_length < 8) return std::nullopt;
  if (check_whole_text) {
    const TextCheck text = check_text(value_length, read);
    if (text == TextCheck::Unread) return std::nullopt;
    // TagLib drops the field, as it drops one with an empty value.
    if (text == TextCheck::Refused) return TagLib::ByteVector();
  }
  if (value_length % 4 != 0) return std::nullopt;
  const std::optional<uint64_t> size = decoded_size(read(value_length - 4, 4), value_length);
  if (!size) return std::nullopt;
  DecodedStart start(value_length, read);
  const auto stub = static_cast<uint64_t>(kStubPictureBytes);
  if (!picture_block) {
    if (*size <= stub) return std::nullopt;
    const std::optional<TagLib::ByteVector> image = start.first(stub);
    if (!image) return std::nullopt;
    return image->toBase64();
  }
  // The block's fields as TagLib's picture parser checks them, in sizes that cannot wrap.
  if (*size < 32) return std::nullopt;
  const std::optional<TagLib::ByteVector> head = start.first(8);
  if (!head) return std::nullopt;
  const uint64_t mime_length = head->toUInt(4U, true);
  if (8 + mime_length + 24 > *size || 12 + mime_length > kLongestPictureHeader) return std::nullopt;
  const std::optional<TagLib::ByteVector> to_description = start.first(12 + mime_length);
  if (!to_description) return std::nullopt;
  const uint64_t description_length = to_description->toUInt(static_cast<unsigned int>(8 + mime_length), true);
  if (12 + mime_length + description_length + 20 > *size) return std::nullopt;
  const uint64_t header = 32 + mime_length + description_length;
  if (header > kLongestPictureHeader) return std::nullopt;
  const std::optional<TagLib::ByteVector> fields = start.first(header);
  if (!fields) return std::nullopt;
  const uint64_t image_length = fields->toUInt(static_cast<unsigned int>(header - 4), true);
  if (header + image_length > *size) return std::nullopt;
  const uint64_t keep = std::min(image_length, stub);
  if (header + keep == *size) return std::nullopt;
  std::optional<TagLib::ByteVector> block = start.first(header + keep);
  if (!block) return std::nullopt;
  const TagLib::ByteVector kept_length = TagLib::ByteVector::fromUInt(static_cast<uint32_t>(keep), true);
  for (unsigned int i = 0; i < 4; ++i) (*block)[static_cast<unsigned int>(header - 4) + i] = kept_length[i];
  return block->toBase64();
}

}  // namespace vornelle
