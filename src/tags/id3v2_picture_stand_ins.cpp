/*
 * Swaps the images in a tag for short numbered texts and later swaps them back by number. stand_in
 * walks the original, edits the staged stream at the same offsets and notes in images_ where each
 * replaced image lies. put_back finds the texts in the saved tag, restores the bytes from those
 * ranges and notes in placed_ where they landed, which images_in_place checks against a new walk.
 * The calls belong in that order on one object, with the original unchanged throughout, since only
 * offsets and lengths are kept.
 */
#include "tags/id3v2_picture_stand_ins.h"

#include <algorithm>

#include "tags/fd_stream.h"
#include "tags/id3v2_apic_walk.h"
#include "tags/mp4_atoms.h"
#include "tags/transaction_stream.h"

namespace vornelle {
namespace {

constexpr long kLargestSyncsafe = 0x0FFFFFFF;
constexpr const char* kUnexpectedLayout = "The ID3v2 tag was saved in a layout its pictures cannot be put back in";

std::string stand_in_for(size_t index) { return "vornelle:picture:" + std::to_string(index); }

TagLib::ByteVector bytes_of(const std::string& text) {
  return TagLib::ByteVector(text.data(), static_cast<unsigned int>(text.size()));
}

// One change to the staged tag: `removed` bytes at `offset` replaced by `bytes`, then by
// `original_length` bytes of the original from `original_at`.
struct Edit {
  long offset = 0;
  long removed = 0;
  TagLib::ByteVector bytes;
  long original_at = 0;
  long original_length = 0;
};

void apply(TransactionStream& staged, std::vector<Edit>& edits) {
  // From the back, so that each edit's offset still counts the content before it unchanged.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset > b.offset; });
  for (const Edit& edit : edits) {
    staged.insert(edit.bytes, static_cast<unsigned long>(edit.offset), static_cast<unsigned long>(edit.removed));
    if (edit.original_length > 0) {
      // The insert above has already removed the old range, so this one replaces nothing and goes
      // in right behind the edit's own bytes.
      staged.insert_original(edit.offset + static_cast<long>(edit.bytes.size()), 0, edit.original_at, edit.original_length);
    }
  }
}

}  // namespace

bool Id3v2PictureStandIns::stand_in(TransactionStream& staged, FdStream& original) {
  images_.clear();
  placed_.clear();
  const std::optional<Id3v2ApicImages> apics = id3v2_apic_images(original);
  if (!apics) return false;
  std::vector<Edit> edits;
  long cut = 0;
  for (const Id3v2ApicImage& apic : apics->images) {
    const std::string stand_in = stand_in_for(images_.size());
    const long size = apic.size - apic.image_length + static_cast<long>(stand_in.size());
    if (apic.image_length <= static_cast<long>(stand_in.size())) continue;
    if (apics->version == 4 && size > kId3v2LargestUncheckedFrame) continue;
    edits.push_back(Edit{apic.frame + 4, 4, id3v2_frame_size_bytes(apics->version, size)});
    edits.push_back(Edit{apic.image, apic.image_length, bytes_of(stand_in)});
    images_.push_back(Image{apic.image, apic.image_length});
    cut += apic.image_length - static_cast<long>(stand_in.size());
  }
  if (images_.empty()) return false;
  edits.push_back(Edit{6, 4, id3v2_syncsafe_bytes(apics->tag_size - cut)});
  apply(staged, edits);
  return true;
}

std::optional<std::string> Id3v2PictureStandIns::put_back(TransactionStream& staged) {
  placed_.clear();
  if (images_.empty()) return std::nullopt;
  // A save that removed every frame strips the tag, stand-ins and all.
  if (staged.read_at(0, 3) != "ID3") return std::nullopt;
  const std::optional<Id3v2ApicImages> apics = id3v2_apic_images(staged);
  if (!apics) return kUnexpectedLayout;
  std::vector<Edit> edits;
  std::vector<bool> seen(images_.size(), false);
  long growth = 0;
  const long longest_stand_in = static_cast<long>(stand_in_for(images_.size()).size());
  for (const Id3v2ApicImage& apic : apics->images) {
    if (apic.image_length > longest_stand_in) continue;  // a picture the write added
    const TagLib::ByteVector shown = staged.read_at(apic.image, static_cast<unsigned long>(apic.image_length));
    std::optional<size_t> index;
    for (size_t i = 0; i < images_.size(); ++i) {
      if (shown == bytes_of(stand_in_for(i))) index = i;
    }
    if (!index) continue;  // a picture the write added
    if (seen[*index]) return kUnexpectedLayout;
    seen[*index] = true;
    const Image& image = images_[*index];
    const long size = apic.size - apic.image_length + image.length;
    // Version 2.3 frame sizes are plain integers, so this 28-bit limit concerns 2.4 alone.
    if (apics->version == 4 && size > kLargestSyncsafe) return "The picture is too large for an ID3v2 frame";
    edits.push_back(Edit{apic.frame + 4, 4, id3v2_frame_size_bytes(apics->version, size)});
    edits.push_back(Edit{apic.image, apic.image_length, {}, image.at, image.length});
    placed_.emplace_back(*index, apic.image + growth);
    growth += image.length - apic.image_length;
  }
  if (edits.empty()) return std::nullopt;
  // The tag's own size field is syncsafe in both versions.
  if (apics->tag_size + growth > kLargestSyncsafe) return "The pictures are too large for an ID3v2 tag";
  edits.push_back(Edit{6, 4, id3v2_syncsafe_bytes(apics->tag_size + growth)});
  apply(staged, edits);
  return std::nullopt;
}

bool Id3v2PictureStandIns::images_in_place(TransactionStream& staged, FdStream& original) const {
  if (placed_.empty()) return true;
  const std::optional<Id3v2ApicImages> apics = id3v2_apic_images(staged);
  if (!apics) return false;
  const ByteReader from = byte_reader(original);
  const ByteReader now = byte_reader(staged);
  for (const std::pair<size_t, long>& placed : placed_) {
    const long at = placed.second;
    const Image& image = images_[placed.first];
    // The walk must reach the same offset with the full length, so wrong frame sizes fail even
    // where the image bytes are right.
    const bool walked = std::any_of(apics->images.begin(), apics->images.end(), [&](const Id3v2ApicImage& apic) {
      return apic.image == at && apic.image_length == image.length;
    });
    if (!walked || !ranges_equal(now, at, from, image.at, image.length)) return false;
  }
  return true;
}

}  // namespace vornelle
