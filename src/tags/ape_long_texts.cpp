/*
 * Puts the long texts into an APE tag that TagLib saved with short placeholders in their stead. It
 * locates the tag between head and tail, matches its items to the held texts, then swaps in the
 * values and corrects the item sizes and both tag sizes. Last it gives the texts a view with the
 * old bytes at their new offsets. All checks precede the first edit, so an error leaves the staged
 * bytes unchanged, though some value_at fields may be set.
 */
#include "tags/ape_long_texts.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tags/tag_access.h"

namespace vornelle {
namespace {

constexpr long kFooterSize = 32;
constexpr long kItemHeader = 8;  // value size, flags
constexpr const char* kUnexpectedLayout = "The APE tag TagLib saved is not laid out as expected";

TagLib::ByteVector little_endian(uint32_t value) { return TagLib::ByteVector::fromUInt(value, false); }

}  // namespace

std::optional<std::string> splice_ape_long_texts(LongTextPlaceholders& texts, TransactionStream& staged, long head,
                                                 long tail) {
  using Held = LongTextPlaceholders::Held;
  const long footer = staged.length() - tail - kFooterSize;
  const TagLib::ByteVector footer_bytes = staged.read_at(footer, kFooterSize);
  if (footer < head || footer_bytes.size() != kFooterSize || !footer_bytes.startsWith("APETAGEX")) {
    return kUnexpectedLayout;
  }
  // The tag size counts the items and the footer; TagLib writes a header before them too.
  const long tag_size = static_cast<long>(footer_bytes.toUInt(12, false));
  const uint32_t item_count = footer_bytes.toUInt(16, false);
  // With a length of 1000, a tail of 128 and a tag size of 200, the footer starts at 840, the tag
  // ends at 872 and the header starts at 640, leaving 168 bytes of items from 672.
  const long header = footer + kFooterSize - tag_size - kFooterSize;
  if (header < head || staged.read_at(header, 8) != TagLib::ByteVector("APETAGEX", 8)) return kUnexpectedLayout;

  struct Item {
    Held* held;
    long at;    // the item's value size
    long size;  // as TagLib saved it
  };
  std::vector<Item> items;
  long at = header + kFooterSize;
  for (uint32_t i = 0; i < item_count && at + kItemHeader < footer; ++i) {
    const TagLib::ByteVector h = staged.read_at(at, kItemHeader);
    if (h.size() != kItemHeader) return kUnexpectedLayout;
    const long size = static_cast<long>(h.toUInt(0, false));
    const uint32_t flags = h.toUInt(4, false);
    // An APE key has at most 255 characters, so 256 bytes must include its closing NUL.
    const TagLib::ByteVector key_and_more = staged.read_at(at + kItemHeader, 256);
    const int nul = key_and_more.find('\0');
    if (nul < 0) return kUnexpectedLayout;
    const long value_at = at + kItemHeader + nul + 1;
    for (auto& [field, held] : texts.held()) {
      // A value_at of zero or more marks a text as already matched, so no two items claim the same
      // one. These cheap tests come before the value is read.
      if (held.value_at >= 0 || flags != 0 || size != static_cast<long>(held.placeholder.size()) ||
          key_and_more.mid(0, static_cast<unsigned int>(nul)) != ape_item_key(field)) {
        continue;
      }
      if (staged.read_at(value_at, static_cast<unsigned long>(size)) !=
          TagLib::ByteVector(held.placeholder.data(), static_cast<unsigned int>(held.placeholder.size()))) {
        continue;
      }
      held.value_at = value_at;
      items.push_back({&held, at, size});
      break;
    }
    at = value_at + size;
  }
  // Each match takes a different text, so equal counts mean that all were found.
  if (items.size() != texts.held().size()) return kUnexpectedLayout;

  uint64_t growth = 0;
  for (const Item& item : items) growth += item.held->value.size() - item.held->placeholder.size();
  if (static_cast<uint64_t>(tag_size) + growth > UINT32_MAX) return "The texts are too long for an APE tag";
  const TagLib::ByteVector new_tag_size = little_endian(static_cast<uint32_t>(tag_size + static_cast<long>(growth)));

  // From the end backwards, so that each edit leaves the offsets of those still to come.
  staged.insert(new_tag_size, static_cast<unsigned long>(footer + 12), 4);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.at > b.at; });
  for (const Item& item : items) {
    const Held& held = *item.held;
    staged.insert_borrowed(held.value_at, static_cast<long>(held.placeholder.size()), held.value.data(),
                           static_cast<long>(held.value.size()));
    // The size field lies before the value and keeps its four bytes, so item.at still holds after
    // the value has grown.
    staged.insert(little_endian(static_cast<uint32_t>(held.value.size())), static_cast<unsigned long>(item.at), 4);
  }
  staged.insert(new_tag_size, static_cast<unsigned long>(header + 12), 4);

  // Where the values lie now, and the view that shows the placeholders there again.
  const TagLib::ByteVector old_tag_size = footer_bytes.mid(12, 4);
  std::vector<Splice> view{{header + 12 - head, 4, old_tag_size}};
  long shift = 0;
  // The items are sorted from last to first, so this walks them in file order while shift sums the
  // growth so far. If two 20-byte placeholders became 1020 and 520 bytes, the first item stays
  // put, the second moves by 1000 and the footer by 1500.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    Held& held = *it->held;
    const long placeholder_length = static_cast<long>(held.placeholder.size());
    view.push_back({it->at + shift - head, 4, little_endian(static_cast<uint32_t>(it->size))});
    held.value_at += shift;
    view.push_back({held.value_at - head, static_cast<long>(held.value.size()),
                    TagLib::ByteVector(held.placeholder.data(), static_cast<unsigned int>(placeholder_length))});
    shift += static_cast<long>(held.value.size()) - placeholder_length;
  }
  view.push_back({footer + 12 + shift - head, 4, old_tag_size});
  texts.set_view(std::move(view));
  return std::nullopt;
}

}  // namespace vornelle
