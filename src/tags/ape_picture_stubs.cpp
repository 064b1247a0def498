/*
 * Finds the cover pictures in an APE tag at the end of a stream and returns the edits that shorten
 * them, without writing to the stream. The tag is located backwards from the end, stepping over an
 * ID3v1 tag, and its items are then walked forwards from the first. Cuts are collected during the
 * walk; the header and footer sizes come last because they need the total removed. A separate
 * check compares the ends of two streams with the same locating helpers.
 */
#include "tags/ape_picture_stubs.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tags/picture_stubs.h"
#include "tags/stream_read.h"

namespace vornelle {
namespace {

constexpr long kFooter = 32;
constexpr long kId3v1 = 128;
// Four bytes of value size, four of flags, a two-byte key and its NUL: 4 + 4 + 2 + 1 = 11.
constexpr uint64_t kShortestItem = 11;
constexpr uint64_t kLongestKey = 255;
constexpr uint64_t kShortestKey = 2;
// How far into a picture item's value its description's NUL is looked for.
constexpr uint64_t kLongestDescription = 1024;
constexpr uint32_t kHasHeader = 1U << 31;

uint8_t upper(char c) { return static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

// TagLib's test of an item key: printable ASCII, and none of the names of other tags.
bool valid_key(const TagLib::ByteVector& key) {
  if (!std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return false;
  std::string upper_key;
  for (const char c : key) upper_key += static_cast<char>(upper(c));
  return upper_key != "ID3" && upper_key != "TAG" && upper_key != "OGGS" && upper_key != "MP+";
}

bool is_cover_key(const TagLib::ByteVector& key) {
  static const std::string kCover = "COVER ART (";
  if (key.size() < kCover.size()) return false;
  for (size_t i = 0; i < kCover.size(); ++i) {
    if (upper(key[static_cast<unsigned int>(i)]) != static_cast<uint8_t>(kCover[i])) return false;
  }
  return true;
}

// Whether TagLib takes the file to end in an ID3v1 tag: "TAG" 128 bytes before the end,
// unless those are the "TAG" of an APE tag's "APETAGEX".
bool has_id3v1(TagLib::IOStream& stream, long length) {
  // Reads from three bytes early, so that "TAG" at offset 3 can be told from the middle of
  // "APETAGEX". A stream of 128 to 130 bytes has no room for those three and takes the plain test
  // below.
  if (length >= kId3v1 + 3) {
    const TagLib::ByteVector around = read_at(stream, length - kId3v1 - 3, 8);
    return around.containsAt("TAG", 3) && around != TagLib::ByteVector("APETAGEX");
  }
  return length >= kId3v1 && read_at(stream, length - kId3v1, 3) == TagLib::ByteVector("TAG");
}

// Where TagLib looks for an APE footer, and whether it finds one there.
std::pair<long, bool> ape_footer(TagLib::IOStream& stream, long length, bool id3v1) {
  const long at = length - kFooter - (id3v1 ? kId3v1 : 0);
  return {at, at >= 0 && read_at(stream, at, 8) == TagLib::ByteVector("APETAGEX")};
}

TagLib::ByteVector le32(uint64_t value) { return TagLib::ByteVector::fromUInt(static_cast<uint32_t>(value), false); }

}  // namespace

bool same_tags_at_end(TagLib::IOStream& file, TagLib::IOStream& view) {
  const long file_length = file.length();
  const long view_length = view.length();
  const bool id3v1 = has_id3v1(file, file_length);
  if (has_id3v1(view, view_length) != id3v1) return false;
  const auto [file_footer, in_file] = ape_footer(file, file_length, id3v1);
  const auto [view_footer, in_view] = ape_footer(view, view_length, id3v1);
  return in_file == in_view && file_length - file_footer == view_length - view_footer;
}

std::vector<Splice> ape_picture_stub_splices(TagLib::IOStream& stream) {
  const long length = stream.length();
  if (length < kFooter) return {};
  long footer = length - kFooter;
  if (has_id3v1(stream, length)) footer -= kId3v1;
  if (footer < 0) return {};
  const TagLib::ByteVector f = read_at(stream, footer, kFooter);
  if (f.size() != kFooter || !f.startsWith("APETAGEX")) return {};
  const uint64_t tag_size = f.toUInt(12U, false);
  const uint32_t item_count = f.toUInt(16U, false);
  const uint32_t flags = f.toUInt(20U, false);
  // TagLib reads nothing of a tag with no items' room or one larger than the file.
  if (tag_size <= kFooter || tag_size > static_cast<uint64_t>(length)) return {};
  // The tag size counts the items and the footer but not the header. With the footer at 5000 and a
  // tag size of 1000, the items start at 4032 and fill 968 bytes.
  const long items = footer + kFooter - static_cast<long>(tag_size);
  if (items < 0) return {};
  const uint64_t size = tag_size - kFooter;
  // Keeps the unsigned subtraction in the loop condition from wrapping round.
  if (size < kShortestItem) return {};

  std::vector<Splice> cuts;
  uint64_t removed = 0;
  uint64_t pos = 0;
  for (uint32_t i = 0; i < item_count && pos <= size - kShortestItem; ++i) {
    const long item = items + static_cast<long>(pos);
    const TagLib::ByteVector head = read_at(stream, item, static_cast<unsigned long>(8 + kLongestKey + 1));
    const int nul = head.find('\0', 8);
    if (nul < 0) return {};
    const uint64_t key_length = static_cast<uint64_t>(nul) - 8;
    const uint64_t value_length = head.toUInt(0U, false);
    const uint64_t value = pos + 8 + key_length + 1;
    // Both terms are 64-bit, so a value size near 4 GiB cannot wrap past this test. Returning here
    // also drops the cuts already collected.
    if (value + value_length > size) return {};
    const TagLib::ByteVector key = head.mid(8, static_cast<unsigned int>(key_length));
    // Bits 1 and 2 of the item flags hold the value's type; 1 means binary.
    const bool binary = ((head.toUInt(4U, false) >> 1) & 3) == 1;
    if (key_length >= kShortestKey && valid_key(key) && binary && is_cover_key(key)) {
      const TagLib::ByteVector start =
          read_at(stream, items + static_cast<long>(value), static_cast<unsigned long>(std::min(value_length, kLongestDescription)));
      const int description_end = start.find('\0');
      if (description_end >= 0) {
        const uint64_t image = static_cast<uint64_t>(description_end) + 1;
        // The NUL was found inside the value, so `image` is at most `value_length` and the
        // subtraction cannot go below zero.
        const uint64_t kept = image + std::min<uint64_t>(value_length - image, kStubPictureBytes);
        if (kept < value_length) {
          // Offsets are those of the uncut stream, not shifted by earlier cuts. The item's size
          // field is its first four bytes.
          cuts.push_back({item, 4, le32(kept)});
          cuts.push_back({items + static_cast<long>(value + kept), static_cast<long>(value_length - kept), {}});
          removed += value_length - kept;
        }
      }
    }
    // Steps by the size before the cut, since the stream itself is unchanged.
    pos = value + value_length;
  }
  if (removed == 0) return {};
  std::vector<Splice> splices;
  const long header = items - kFooter;
  // The header's size is edited only if the footer's flags announce a header and its magic is
  // really there.
  if ((flags & kHasHeader) != 0 && header >= 0) {
    const TagLib::ByteVector h = read_at(stream, header, kFooter);
    if (h.size() == kFooter && h.startsWith("APETAGEX")) splices.push_back({header + 12, 4, le32(tag_size - removed)});
  }
  // Header, items, footer: the splices stay in ascending order of offset.
  splices.insert(splices.end(), cuts.begin(), cuts.end());
  splices.push_back({footer + 12, 4, le32(tag_size - removed)});
  return splices;
}

}  // namespace vornelle
