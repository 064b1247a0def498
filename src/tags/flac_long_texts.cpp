/*
 * Swaps the placeholders that a TagLib save left in a FLAC comment block for the long values they
 * stand for. The blocks are walked, the padding is checked against a model of TagLib's rule and
 * each placeholder is located; edits begin only after the last check, so a returned error leaves
 * the staged bytes untouched. Held::value_at carries state between the steps: first the
 * placeholder's offset, in the end the value's final one. Edits run back to front, and the view is
 * then built front to back.
 */
#include "tags/flac_long_texts.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tags/save_prechecks.h"
#include "tags/tag_access.h"

namespace vornelle {
namespace {

constexpr int kMaxBlocks = 10000;
constexpr uint8_t kLastBlock = 0x80;
constexpr uint8_t kPadding = 1;
constexpr uint8_t kVorbisComment = 4;
constexpr const char* kUnexpectedLayout = "The FLAC metadata blocks TagLib saved are not laid out as expected";

struct Block {
  long header = 0;  // offset of the 4-byte header in the staged stream
  uint8_t type = 0;
  long length = 0;
};

// Needs at least 4 bytes in v. The casts through uint8_t keep bytes of 0x80 and up from being
// sign-extended.
uint32_t little_endian(const TagLib::ByteVector& v) {
  return static_cast<uint32_t>(static_cast<uint8_t>(v[0])) | static_cast<uint32_t>(static_cast<uint8_t>(v[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(v[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(v[3])) << 24;
}

TagLib::ByteVector little_endian_bytes(uint32_t value) {
  TagLib::ByteVector bytes(4, '\0');
  for (unsigned int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// FLAC block lengths are 24-bit big-endian, unlike the Vorbis fields inside: 300 becomes 00 01 2C.
// Higher bits would be dropped.
TagLib::ByteVector length_bytes(long length) {
  TagLib::ByteVector bytes(3, '\0');
  for (unsigned int i = 0; i < 3; ++i) bytes[i] = static_cast<char>((length >> (8 * (2 - i))) & 0xFF);
  return bytes;
}

// The padding TagLib 1.13 writes after `rendered` bytes of blocks that replace `original`
// bytes of them in a stream of `stream_length` bytes: what is left over, unless that is none
// or more than 1 % of the stream (at least 4 KiB, at most 1 MiB); then 4 KiB.
long taglib_padding(long original, long rendered, long stream_length) {
  constexpr long kMinPadding = 4096;
  constexpr long kMaxPadding = 1 << 20;
  // The 4 is the padding block's own header. When 20000 bytes replace 50000 in a stream of
  // 10000000, 29996 are left, which is under the threshold of 100000 and so stays as padding.
  const long left = original - rendered - 4;
  if (left <= 0) return kMinPadding;
  const long threshold = std::min(std::max(stream_length / 100, kMinPadding), kMaxPadding);
  return left > threshold ? kMinPadding : left;
}

// The metadata blocks of the staged FLAC stream at `head`, up to the last one.
std::optional<std::vector<Block>> walk_blocks(TransactionStream& staged, long head) {
  if (staged.read_at(head, 4) != TagLib::ByteVector("fLaC", 4)) return std::nullopt;
  std::vector<Block> blocks;
  long at = head + 4;
  for (int i = 0; i < kMaxBlocks; ++i) {
    const TagLib::ByteVector h = staged.read_at(at, 4);
    if (h.size() < 4) return std::nullopt;
    const uint8_t flags = static_cast<uint8_t>(h[0]);
    const long length = static_cast<long>(static_cast<uint8_t>(h[1])) << 16 |
                        static_cast<long>(static_cast<uint8_t>(h[2])) << 8 | static_cast<uint8_t>(h[3]);
    blocks.push_back({at, static_cast<uint8_t>(flags & 0x7F), length});
    at += 4 + length;
    if (flags & kLastBlock) return blocks;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> splice_flac_long_texts(LongTextPlaceholders& texts, TransactionStream& staged, long head,
                                                  long length_before, long length_after) {
  using Held = LongTextPlaceholders::Held;
  const std::optional<std::vector<Block>> blocks = walk_blocks(staged, head);
  // TagLib writes one comment block (before the first picture block, else last) and one
  // padding block at the end.
  if (!blocks || blocks->size() < 3 || blocks->back().type != kPadding) return kUnexpectedLayout;
  const Block& padding = blocks->back();
  const Block* found = nullptr;
  for (const Block& block : *blocks) {
    if (block.type != kVorbisComment) continue;
    if (found != nullptr) return kUnexpectedLayout;
    found = &block;
  }
  if (found == nullptr) return kUnexpectedLayout;
  const Block& comment = *found;

  const long flac_start = head + 4;
  const long rendered_region = padding.header + 4 + padding.length - flac_start;
  // Takes the window's growth to be the metadata region's growth. With length_before 100000,
  // length_after 105100 and a rendered region of 10100, the replaced region was 5000 bytes; a
  // 4096-byte padding then leaves 6000 for the other blocks.
  const long original_region = rendered_region - (length_after - length_before);
  const long rendered_blocks = rendered_region - 4 - padding.length;
  // The rule must reproduce the padding found here before it can predict the padding for the real
  // values below.
  if (taglib_padding(original_region, rendered_blocks, length_before) != padding.length) return kUnexpectedLayout;

  // The fields TagLib wrote with placeholders: 4-byte length, then "NAME=placeholder".
  struct Field {
    Held* held;
    long length_at;
  };
  std::vector<Field> fields;
  const long body = comment.header + 4;
  const long body_end = body + comment.length;
  const TagLib::ByteVector vendor = staged.read_at(body, 4);
  if (vendor.size() < 4) return kUnexpectedLayout;
  long at = body + 4 + static_cast<long>(little_endian(vendor));
  const TagLib::ByteVector count_bytes = staged.read_at(at, 4);
  if (count_bytes.size() < 4) return kUnexpectedLayout;
  const uint32_t count = little_endian(count_bytes);
  at += 4;
  for (uint32_t i = 0; i < count && at + 4 <= body_end; ++i) {
    // The comment block is not the last one, and the walk has read the 4-byte header behind it, so
    // these four bytes exist.
    const long length = static_cast<long>(little_endian(staged.read_at(at, 4)));
    for (auto& [field, held] : texts.held()) {
      const std::string expected = std::string(xiph_field_name(field)) + "=" + held.placeholder;
      // A value_at of 0 or more marks a text already found, so it must be negative on entry.
      // Comparing lengths first spares reading entries that cannot match.
      if (held.value_at >= 0 || length != static_cast<long>(expected.size())) continue;
      const TagLib::ByteVector bytes = staged.read_at(at + 4, static_cast<unsigned long>(length));
      if (bytes != TagLib::ByteVector(expected.data(), static_cast<unsigned int>(expected.size()))) continue;
      // Skips the length and the "NAME=" part: for an entry at 100 with a 6-letter name, the
      // placeholder starts at 111.
      held.value_at = at + 4 + static_cast<long>(expected.size() - held.placeholder.size());
      fields.push_back({&held, at});
    }
    at += 4 + length;
  }
  // An entry that ran past the block's end shows up as at > body_end.
  if (fields.size() != texts.held().size() || at > body_end) return kUnexpectedLayout;

  long growth = 0;
  for (const Field& f : fields) growth += static_cast<long>(f.held->value.size() - f.held->placeholder.size());
  const long comment_length = comment.length + growth;
  if (comment_length > kMaxFlacBlockLength) return "The texts are too long for a FLAC comment block (at most 16 MiB)";
  // Same region and stream length as in TagLib's save, only larger blocks. With 50000 replaced by
  // 20000, a growth of 25000 shrinks the padding from 29996 to 4996; a growth of 30000 leaves
  // nothing, so the padding becomes 4096.
  const long new_padding = taglib_padding(original_region, rendered_blocks + growth, length_before);

  // From the end backwards, so that each edit leaves the offsets of those still to come.
  const long padding_body = padding.header + 4;
  if (new_padding > padding.length) {
    staged.insert(TagLib::ByteVector(static_cast<unsigned int>(new_padding - padding.length), '\0'),
                  static_cast<unsigned long>(padding_body + padding.length), 0);
  } else if (new_padding < padding.length) {
    staged.removeBlock(static_cast<unsigned long>(padding_body + new_padding),
                       static_cast<unsigned long>(padding.length - new_padding));
  }
  // Starting at header + 1 keeps the byte that holds the last-block flag and the type.
  staged.insert(length_bytes(new_padding), static_cast<unsigned long>(padding.header + 1), 3);
  std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.length_at > b.length_at; });
  for (const Field& f : fields) {
    const Held& held = *f.held;
    staged.insert_borrowed(held.value_at, static_cast<long>(held.placeholder.size()), held.value.data(),
                           static_cast<long>(held.value.size()));
    // The difference is the size of "NAME=", as both offsets still date from before the edits.
    // With value_at 111, length_at 100 and a 5000-byte value, the field length is 5007.
    const long field_length = held.value_at - (f.length_at + 4) + static_cast<long>(held.value.size());
    staged.insert(little_endian_bytes(static_cast<uint32_t>(field_length)), static_cast<unsigned long>(f.length_at), 4);
  }
  staged.insert(length_bytes(comment_length), static_cast<unsigned long>(comment.header + 1), 3);

  // Where the values lie now, and the view that shows the placeholders there again.
  std::vector<Splice> view;
  view.push_back({comment.header + 1 - head, 3, length_bytes(comment.length)});
  long shift = 0;
  // The fields are sorted last to first, so the reverse walk goes front to back and shift holds
  // the growth of the fields already passed. With 40-byte placeholders and 5000-byte values, the
  // second field lies 4960 bytes further on.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    Held& held = *it->held;
    const long placeholder_length = static_cast<long>(held.placeholder.size());
    // Computed before value_at is shifted, because length_at keeps its old offset.
    const long old_field_length = held.value_at - (it->length_at + 4) + placeholder_length;
    view.push_back({it->length_at + shift - head, 4, little_endian_bytes(static_cast<uint32_t>(old_field_length))});
    held.value_at += shift;
    view.push_back({held.value_at - head, static_cast<long>(held.value.size()),
                             TagLib::ByteVector(held.placeholder.data(), static_cast<unsigned int>(placeholder_length))});
    shift += static_cast<long>(held.value.size()) - placeholder_length;
  }
  texts.set_view(std::move(view));
  return std::nullopt;
}

}  // namespace vornelle
