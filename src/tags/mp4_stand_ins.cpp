#include "tags/mp4_stand_ins.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <taglib/mp4tag.h>

#include "common/utf8.h"
#include "tags/fd_stream.h"
#include "tags/id3v2_utf8_frame.h"
#include "tags/mp4_atoms.h"
#include "tags/mp4_ilst_placement.h"
#include "tags/spliced_stream.h"
#include "tags/tag_access.h"
#include "tags/transaction_stream.h"

namespace vornelle {
namespace {

constexpr const char* kUnexpectedLayout = "The MP4 tag was saved in a layout its long texts or covers cannot be placed in";
constexpr long kCompareChunk = 1 << 20;
constexpr long kDataHeader = 16;  // size, "data", type, locale
// Chunk offsets checked per table, and bytes compared where each points.
constexpr uint32_t kCheckedChunks = 64;
constexpr unsigned long kChunkProbe = 16;

TagLib::ByteVector be32_bytes(uint64_t value) { return TagLib::ByteVector::fromUInt(static_cast<unsigned int>(value)); }
TagLib::ByteVector be64_bytes(uint64_t value) {
  return TagLib::ByteVector::fromLongLong(static_cast<long long>(value));
}

// The item of `key` in the ilst and its one data atom.
struct PlacedItem {
  Mp4Atom item;
  Mp4Atom data;
};

// Finds the one item named `key` among `items`, holding one UTF-8 data atom of `payload_size`
// bytes; nullopt when there is none, more than one, or it is laid out otherwise.
std::optional<PlacedItem> find_text_item(Mp4AtomWalk& walk, const std::vector<Mp4Atom>& items, const char* key,
                                         long payload_size) {
  std::optional<Mp4Atom> item;
  for (const Mp4Atom& atom : items) {
    if (atom.type != std::string(key, 4)) continue;
    if (item) return std::nullopt;
    item = atom;
  }
  if (!item || item->header != 8) return std::nullopt;
  const std::optional<std::vector<Mp4Atom>> inside = walk.children(*item);
  if (!inside || inside->size() != 1) return std::nullopt;
  const Mp4Atom& data = inside->front();
  if (data.type != "data" || data.header != 8 || data.size != kDataHeader + payload_size) return std::nullopt;
  const TagLib::ByteVector type = walk.reader()(data.offset + 8, 4);
  if (type.size() != 4 || mp4_be32(type, 0) != 1) return std::nullopt;  // UTF-8
  return PlacedItem{*item, data};
}

// The stand-in TagLib reads and saves for the image at `index` of the covr item.
std::string cover_stand_in(size_t index) { return "vornelle:cover:" + std::to_string(index); }

// The type code a stand-in carries: one TagLib reads (it drops images of codes it does not know).
constexpr uint32_t kStandInCode = TagLib::MP4::CoverArt::JPEG;

// The stand-in's bytes, and a stand-in data atom's body after its size and name: type code,
// empty locale, stand-in.
TagLib::ByteVector cover_stand_in_bytes(size_t index) {
  const std::string stand_in = cover_stand_in(index);
  return TagLib::ByteVector(stand_in.data(), static_cast<unsigned int>(stand_in.size()));
}
TagLib::ByteVector stand_in_data_body(size_t index) {
  return be32_bytes(kStandInCode) + TagLib::ByteVector(4, '\0') + cover_stand_in_bytes(index);
}

// Whether `cover` is the stand-in for the image at `index`.
bool is_stand_in(const TagLib::MP4::CoverArt& cover, size_t index) {
  return cover.format() == kStandInCode && cover.data() == cover_stand_in_bytes(index);
}

// The one covr item among `items`; nullopt when there is none or more than one.
std::optional<Mp4Atom> covr_item(const std::vector<Mp4Atom>& items) {
  std::optional<Mp4Atom> item;
  for (const Mp4Atom& atom : items) {
    if (atom.type != "covr") continue;
    if (item) return std::nullopt;
    item = atom;
  }
  if (!item || item->header != 8) return std::nullopt;
  return item;
}

// The data atoms of the covr item among `items`, as TagLib writes them: a 32-bit size, "data",
// then 8 bytes of type code and locale; `payload_sizes` of them, or any number when empty.
std::optional<std::pair<Mp4Atom, std::vector<Mp4Atom>>> covr_data_atoms(Mp4AtomWalk& walk,
                                                                        const std::vector<Mp4Atom>& items,
                                                                        const std::vector<long>& payload_sizes) {
  const std::optional<Mp4Atom> item = covr_item(items);
  if (!item) return std::nullopt;
  std::optional<std::vector<Mp4Atom>> inside = walk.children(*item);
  if (!inside || inside->empty() || (!payload_sizes.empty() && inside->size() != payload_sizes.size())) {
    return std::nullopt;
  }
  for (size_t i = 0; i < inside->size(); ++i) {
    const Mp4Atom& data = (*inside)[i];
    if (data.type != "data" || data.header != 8 || data.size < kDataHeader) return std::nullopt;
    if (!payload_sizes.empty() && data.size != kDataHeader + payload_sizes[i]) return std::nullopt;
  }
  return std::make_pair(*item, std::move(*inside));
}

// Whether the bytes at `at` are exactly `expected`, compared a chunk at a time.
bool bytes_equal(const ByteReader& read, long at, std::string_view expected) {
  for (size_t done = 0; done < expected.size();) {
    const size_t take = std::min<size_t>(kCompareChunk, expected.size() - done);
    const TagLib::ByteVector bytes = read(at + static_cast<long>(done), take);
    if (bytes.size() != take || std::memcmp(bytes.data(), expected.data() + done, take) != 0) return false;
    done += take;
  }
  return true;
}

// One change to the staged content: `removed` bytes at `offset` replaced by `bytes`, or by
// the borrowed `lent`; then followed by `original_length` bytes of the original from
// `original_at`.
struct Edit {
  Edit(long at, long removing, TagLib::ByteVector written) : offset(at), removed(removing), bytes(std::move(written)) {}

  long offset = 0;
  long removed = 0;
  TagLib::ByteVector bytes;
  std::string_view lent;
  bool borrows = false;
  long original_at = 0;
  long original_length = 0;
};

Edit borrowed_edit(long offset, long removed, std::string_view lent) {
  Edit edit(offset, removed, {});
  edit.lent = lent;
  edit.borrows = true;
  return edit;
}

// The size field of `atom` holding `size`, or nullopt when a 32-bit field cannot.
std::optional<Edit> size_edit(const Mp4Atom& atom, uint64_t size) {
  if (atom.header == 16) return Edit{atom.offset + 8, 8, be64_bytes(size)};
  if (size > UINT32_MAX) return std::nullopt;
  return Edit{atom.offset, 4, be32_bytes(size)};
}

// The entries of a chunk offset table as TagLib's save leaves them: every offset past
// `moved_from` grows by `delta`. Nullopt when a 32-bit offset would overflow (TagLib would
// wrap it) or the table is cut short.
std::optional<TagLib::ByteVector> moved_entries(FdStream& original, const Mp4Atom& table, long moved_from, long delta) {
  const bool wide = table.type == "co64";
  const unsigned int width = wide ? 8 : 4;
  TagLib::ByteVector entries = original.read_at(table.offset + 12, static_cast<unsigned long>(table.size - 12));
  if (entries.size() < 4) return std::nullopt;
  const uint64_t count = mp4_be32(entries, 0);
  if (4 + count * width > entries.size()) return std::nullopt;
  entries = entries.mid(4, static_cast<unsigned int>(count * width));
  for (unsigned int at = 0; at < entries.size(); at += width) {
    uint64_t value = wide ? mp4_be64(entries, at) : mp4_be32(entries, at);
    if (value <= static_cast<uint64_t>(moved_from)) continue;
    value += static_cast<uint64_t>(delta);
    if (!wide && value > UINT32_MAX) return std::nullopt;
    const TagLib::ByteVector bytes = wide ? be64_bytes(value) : be32_bytes(value);
    std::memcpy(entries.data() + at, bytes.data(), width);
  }
  return entries;
}

TagLib::ByteVector free_atom(long size) {
  if (size == 0) return {};
  TagLib::ByteVector atom = be32_bytes(static_cast<uint64_t>(size)) + TagLib::ByteVector("free");
  atom.resize(static_cast<unsigned int>(size), '\x01');
  return atom;
}

void apply(TransactionStream& staged, std::vector<Edit>& edits) {
  // From the back, so that each edit's offset still counts the content before it unchanged.
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.offset > b.offset; });
  for (const Edit& edit : edits) {
    if (edit.borrows) {
      staged.insert_borrowed(edit.offset, edit.removed, edit.lent.data(), static_cast<long>(edit.lent.size()));
    } else {
      staged.insert(edit.bytes, static_cast<unsigned long>(edit.offset), static_cast<unsigned long>(edit.removed));
    }
    if (edit.original_length > 0) {
      staged.insert_original(edit.offset + static_cast<long>(edit.bytes.size()), 0, edit.original_at,
                             edit.original_length);
    }
  }
}

// Where entry `index` of a chunk offset table points.
uint64_t chunk_offset(const ByteReader& read, const Mp4Atom& table, uint32_t index) {
  const bool wide = table.type == "co64";
  const unsigned int width = wide ? 8 : 4;
  const TagLib::ByteVector bytes = read(table.offset + 16 + static_cast<long>(index * width), width);
  if (bytes.size() != width) return UINT64_MAX;
  return wide ? mp4_be64(bytes, 0) : mp4_be32(bytes, 0);
}

// Whether the staged chunk offset tables, checked at evenly spread entries, point at the bytes
// the original tables point at.
bool chunks_point_at_same_audio(Mp4AtomWalk& staged_walk, const Mp4Atom& staged_moov, FdStream& original,
                                const std::vector<Mp4Atom>& original_tables) {
  const std::optional<std::vector<Mp4Atom>> tables = staged_walk.chunk_offset_tables(staged_moov);
  if (!tables || tables->size() != original_tables.size()) return false;
  const ByteReader& staged = staged_walk.reader();
  const ByteReader from = byte_reader(original);
  for (size_t t = 0; t < tables->size(); ++t) {
    const Mp4Atom& now = (*tables)[t];
    const Mp4Atom& before = original_tables[t];
    const TagLib::ByteVector now_count = staged(now.offset + 12, 4);
    const TagLib::ByteVector before_count = from(before.offset + 12, 4);
    if (now.type != before.type || now.size != before.size || now_count != before_count || now_count.size() != 4) {
      return false;
    }
    const uint32_t count = mp4_be32(now_count, 0);
    const uint32_t checked = std::min(count, kCheckedChunks);
    for (uint32_t k = 0; k < checked; ++k) {
      const uint32_t index = checked == 1 ? 0 : static_cast<uint32_t>(uint64_t(k) * (count - 1) / (checked - 1));
      const uint64_t at = chunk_offset(staged, now, index);
      const uint64_t was = chunk_offset(from, before, index);
      if (at == UINT64_MAX || was == UINT64_MAX || at > LONG_MAX || was > LONG_MAX) return false;
      if (staged(static_cast<long>(at), kChunkProbe) != from(static_cast<long>(was), kChunkProbe)) return false;
    }
  }
  return true;
}

}  // namespace

Mp4StandIns::Mp4StandIns() = default;
Mp4StandIns::~Mp4StandIns() = default;

const std::string& Mp4StandIns::stand_in(const TargetTag& tag, TagField field, const std::string& value) {
  // TagLib renders any other text through its own conversion, whose bytes a copy could differ from.
  if (!tag.mp4 || value.size() < kLongTextBytes || !is_valid_utf8(value)) {
    texts_.erase(field);
    return value;
  }
  Text& text = texts_[field];
  text.value = &value;
  text.stand_in = "vornelle:long-text:" + std::to_string(static_cast<int>(field));
  return text.stand_in;
}

bool Mp4StandIns::stand_in_covers(TransactionStream& staged, FdStream& original) {
  forget_covers();
  placement_ = plan_ilst_placement(original);
  std::vector<Cover> covers;
  std::vector<Edit> edits;
  long cut = 0;
  const auto plan = [&]() {
    if (!placement_ || !placement_->replaces_ilst) return false;
    Mp4AtomWalk walk(byte_reader(original), original.length());
    const std::optional<Mp4TagPath> path = find_mp4_tag_path(walk);
    if (!path || !path->udta || !path->meta || !path->ilst || path->ilst->header != 8) return false;
    const std::optional<std::vector<Mp4Atom>> items = walk.children(*path->ilst);
    if (!items) return false;
    const auto atoms = covr_data_atoms(walk, *items, {});
    if (!atoms) return false;
    for (size_t i = 0; i < atoms->second.size(); ++i) {
      const Mp4Atom& data = atoms->second[i];
      const TagLib::ByteVector code = original.read_at(data.offset + 8, 4);
      if (code.size() != 4) return false;
      const std::string stand_in = cover_stand_in(i);
      const long payload = data.size - kDataHeader;
      covers.push_back(Cover{code, data.offset + kDataHeader, payload});
      edits.emplace_back(data.offset, 4, be32_bytes(static_cast<uint64_t>(kDataHeader + static_cast<long>(stand_in.size()))));
      edits.emplace_back(data.offset + 8, data.size - 8,
                         stand_in_data_body(i));
      cut += payload - static_cast<long>(stand_in.size());
    }
    for (const Mp4Atom* atom : {&path->moov, &*path->udta, &*path->meta, &*path->ilst, &atoms->first}) {
      const std::optional<Edit> smaller = size_edit(*atom, static_cast<uint64_t>(atom->size - cut));
      if (!smaller) return false;
      edits.push_back(*smaller);
    }
    return true;
  };
  if (!plan()) {
    placement_.reset();
    return false;
  }
  apply(staged, edits);
  covers_ = std::move(covers);
  stood_in_ = true;
  cut_ = cut;
  return true;
}

void Mp4StandIns::forget_covers() {
  covers_.clear();
  stood_in_ = false;
  cut_ = 0;
  placement_.reset();
}

std::optional<std::string> Mp4StandIns::before_save(FdStream& original, const TargetTag& tag) {
  if (!covers_.empty() && tag.mp4 != nullptr && !keep_or_restore_covers(original, *tag.mp4)) {
    return "The covers of the MP4 tag could not be read";
  }
  if (texts_.empty() || placement_) return std::nullopt;
  placement_ = plan_ilst_placement(original);
  if (placement_) return std::nullopt;
  for (const auto& [field, text] : texts_) set_text_field(tag, field, *text.value);
  texts_.clear();
  return std::nullopt;
}

bool Mp4StandIns::keep_or_restore_covers(FdStream& original, TagLib::MP4::Tag& tag) {
  const TagLib::MP4::CoverArtList list = tag.contains("covr") ? tag.item("covr").toCoverArtList() : TagLib::MP4::CoverArtList();
  bool untouched = list.size() == covers_.size();
  for (unsigned int i = 0; untouched && i < list.size(); ++i) untouched = is_stand_in(list[i], i);
  if (untouched) return true;
  // The write changed the pictures: whatever of the stand-ins is left gets its image back, so
  // that TagLib saves it itself.
  TagLib::MP4::CoverArtList real;
  for (const TagLib::MP4::CoverArt& cover : list) {
    std::optional<size_t> index;
    for (size_t i = 0; i < covers_.size(); ++i) {
      if (is_stand_in(cover, i)) index = i;
    }
    if (!index) {
      real.append(cover);
      continue;
    }
    const Cover& was = covers_[*index];
    const TagLib::ByteVector image = original.read_at(was.at, static_cast<unsigned long>(was.length));
    if (static_cast<long>(image.size()) != was.length) return false;
    real.append(TagLib::MP4::CoverArt(static_cast<TagLib::MP4::CoverArt::Format>(mp4_be32(was.code, 0)), image));
  }
  if (list.isEmpty()) tag.removeItem("covr");
  else tag.setItem("covr", TagLib::MP4::Item(real));
  covers_.clear();
  return true;
}

std::optional<std::string> Mp4StandIns::after_save(TransactionStream& staged, FdStream& original) {
  if (!placed()) return std::nullopt;
  const IlstPlacement& p = *placement_;
  // TagLib read and saved the content with the covers cut: its save placed the ilst as it
  // would in a file shorter by the cut.
  IlstPlacement read = p;
  read.length -= cut_;
  read.original_length -= cut_;
  Mp4AtomWalk walk(byte_reader(staged), staged.length());
  // First, that TagLib saved the stand-ins where and as the placement says it would.
  const std::optional<Mp4TagPath> path = find_mp4_tag_path(walk);
  if (!path || !path->udta || !path->meta || !path->ilst) return kUnexpectedLayout;
  const Mp4Atom& ilst = *path->ilst;
  if (ilst.header != 8 || ilst.offset != p.offset + p.prefix) return kUnexpectedLayout;
  if (p.new_udta && path->udta->offset != p.offset) return kUnexpectedLayout;
  if (!p.replaces_ilst && path->meta->offset != p.offset + (p.new_udta ? kMp4AtomHeader : 0)) return kUnexpectedLayout;
  const IlstWrite was = ilst_write(read, ilst.size);
  const long padding_at = ilst.end();
  if (staged.length() != read.original_length + was.delta ||
      read.offset + read.length + was.delta - padding_at != was.padding) {
    return kUnexpectedLayout;
  }
  if (was.padding > 0) {
    const TagLib::ByteVector h = staged.read_at(padding_at, 8);
    if (h.size() != 8 || mp4_be32(h, 0) != static_cast<uint64_t>(was.padding) || h.mid(4, 4) != "free") {
      return kUnexpectedLayout;
    }
  }
  const std::optional<std::vector<Mp4Atom>> items = walk.children(ilst);
  if (!items) return kUnexpectedLayout;

  // Then the edits that turn it into TagLib's save of the values.
  std::vector<Edit> edits;
  long growth = 0;
  for (const auto& [field, text] : texts_) {
    const long more = static_cast<long>(text.value->size() - text.stand_in.size());
    const std::optional<PlacedItem> placed =
        find_text_item(walk, *items, mp4_item_key(field), static_cast<long>(text.stand_in.size()));
    if (!placed || !bytes_equal(walk.reader(), placed->data.offset + kDataHeader, text.stand_in)) {
      return kUnexpectedLayout;
    }
    const std::optional<Edit> item_size = size_edit(placed->item, static_cast<uint64_t>(placed->item.size + more));
    const std::optional<Edit> data_size = size_edit(placed->data, static_cast<uint64_t>(placed->data.size + more));
    if (!item_size || !data_size) return "The text is too long for an MP4 atom";
    edits.push_back(*item_size);
    edits.push_back(*data_size);
    edits.push_back(borrowed_edit(placed->data.offset + kDataHeader, static_cast<long>(text.stand_in.size()), *text.value));
    growth += more;
  }
  if (!covers_.empty()) {
    // Each stand-in gets its image back: the type code, TagLib's empty locale and the image's
    // bytes, which stay where they are in the original.
    std::vector<long> stand_in_sizes;
    for (size_t i = 0; i < covers_.size(); ++i) stand_in_sizes.push_back(static_cast<long>(cover_stand_in(i).size()));
    const auto placed = covr_data_atoms(walk, *items, stand_in_sizes);
    if (!placed) return kUnexpectedLayout;
    long more_in_item = 0;
    for (size_t i = 0; i < covers_.size(); ++i) {
      const Mp4Atom& data = placed->second[i];
      const std::string stand_in = cover_stand_in(i);
      const TagLib::ByteVector shown = walk.reader()(data.offset + 8, static_cast<unsigned long>(data.size - 8));
      if (shown != stand_in_data_body(i)) {
        return kUnexpectedLayout;
      }
      const Cover& cover = covers_[i];
      const long more = cover.length - static_cast<long>(stand_in.size());
      const std::optional<Edit> data_size = size_edit(data, static_cast<uint64_t>(data.size + more));
      if (!data_size) return "The cover is too large for an MP4 atom";
      edits.push_back(*data_size);
      Edit image(data.offset + 8, data.size - 8, cover.code + TagLib::ByteVector(4, '\0'));
      image.original_at = cover.at;
      image.original_length = cover.length;
      edits.push_back(image);
      more_in_item += more;
    }
    const std::optional<Edit> item_size = size_edit(placed->first, static_cast<uint64_t>(placed->first.size + more_in_item));
    if (!item_size) return "The cover is too large for an MP4 atom";
    edits.push_back(*item_size);
    growth += more_in_item;
  }
  const IlstWrite will = ilst_write(p, ilst.size + growth);
  const std::optional<Edit> ilst_size = size_edit(ilst, static_cast<uint64_t>(ilst.size + growth));
  if (!ilst_size) return "The text is too long for an MP4 atom";
  edits.push_back(*ilst_size);
  edits.push_back(Edit{padding_at, was.padding, free_atom(will.padding)});
  if (p.new_udta) edits.push_back(Edit{p.offset, 4, be32_bytes(static_cast<uint64_t>(will.delta))});
  if (!p.replaces_ilst) {
    const long meta_size = will.delta - (p.new_udta ? kMp4AtomHeader : 0);
    edits.push_back(Edit{path->meta->offset, 4, be32_bytes(static_cast<uint64_t>(meta_size))});
  }
  if (will.delta != was.delta || stood_in_) {
    for (const Mp4Atom& parent : p.parents) {
      const std::optional<Edit> grown = size_edit(parent, static_cast<uint64_t>(parent.size + will.delta));
      if (!grown) return "The text is too long for an MP4 atom";
      edits.push_back(*grown);
    }
    for (const Mp4Atom& table : p.chunk_tables) {
      const std::optional<TagLib::ByteVector> entries = moved_entries(original, table, p.offset, will.delta);
      if (!entries) return "The chunk offsets of the MP4 file would no longer fit in 32 bits";
      // The table as the save left it: moved with the rest of the file when it lies past the ilst.
      const long at = table.offset > p.offset ? table.offset - cut_ + was.delta : table.offset;
      edits.push_back(Edit{at + 16, static_cast<long>(entries->size()), *entries});
    }
  }
  apply(staged, edits);
  if (staged.length() != p.original_length + will.delta) return kUnexpectedLayout;
  return std::nullopt;
}

std::unique_ptr<TagLib::IOStream> Mp4StandIns::checked_view(TransactionStream& staged, FdStream& original) {
  if (!placed()) return nullptr;
  Mp4AtomWalk walk(byte_reader(staged), staged.length());
  const std::optional<Mp4TagPath> path = find_mp4_tag_path(walk);
  if (!path || !path->udta || !path->meta || !path->ilst) return nullptr;
  const std::optional<std::vector<Mp4Atom>> items = walk.children(*path->ilst);
  if (!items) return nullptr;
  std::vector<Splice> splices;
  long growth = 0;
  const auto shrink = [&splices](const Mp4Atom& atom, long by) {
    const uint64_t size = static_cast<uint64_t>(atom.size - by);
    if (atom.header == 16) {
      splices.push_back(Splice{atom.offset + 8, 8, be64_bytes(size)});
    } else {
      splices.push_back(Splice{atom.offset, 4, be32_bytes(size)});
    }
  };
  for (const auto& [field, text] : texts_) {
    // TagLib reads a text only up to a NUL in it, so such a value does not read back.
    if (text.value->find('\0') != std::string::npos) return nullptr;
    const long more = static_cast<long>(text.value->size() - text.stand_in.size());
    const std::optional<PlacedItem> placed =
        find_text_item(walk, *items, mp4_item_key(field), static_cast<long>(text.value->size()));
    if (!placed || !bytes_equal(walk.reader(), placed->data.offset + kDataHeader, *text.value)) return nullptr;
    shrink(placed->item, more);
    shrink(placed->data, more);
    splices.push_back(Splice{placed->data.offset + kDataHeader, static_cast<long>(text.value->size()),
                             TagLib::ByteVector(text.stand_in.data(), static_cast<unsigned int>(text.stand_in.size()))});
    growth += more;
  }
  if (!covers_.empty()) {
    std::vector<long> sizes;
    for (const Cover& cover : covers_) sizes.push_back(cover.length);
    const auto placed = covr_data_atoms(walk, *items, sizes);
    if (!placed) return nullptr;
    const ByteReader from = byte_reader(original);
    long less_in_item = 0;
    for (size_t i = 0; i < covers_.size(); ++i) {
      const Mp4Atom& data = placed->second[i];
      const Cover& cover = covers_[i];
      if (walk.reader()(data.offset + 8, 8) != cover.code + TagLib::ByteVector(4, '\0') ||
          !ranges_equal(walk.reader(), data.offset + kDataHeader, from, cover.at, cover.length)) {
        return nullptr;
      }
      const std::string stand_in = cover_stand_in(i);
      const long less = cover.length - static_cast<long>(stand_in.size());
      shrink(data, less);
      splices.push_back(Splice{data.offset + 8, data.size - 8,
                               stand_in_data_body(i)});
      less_in_item += less;
    }
    shrink(placed->first, less_in_item);
    growth += less_in_item;
  }
  for (const Mp4Atom* atom : {&path->moov, &*path->udta, &*path->meta, &*path->ilst}) shrink(*atom, growth);
  if (!chunks_point_at_same_audio(walk, path->moov, original, placement_->chunk_tables)) return nullptr;
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.offset < b.offset; });
  return std::make_unique<SplicedStream>(staged, splices);
}

std::string_view Mp4StandIns::shown_text(TagField field, std::string_view value) const {
  const auto text = texts_.find(field);
  return placed() && text != texts_.end() ? std::string_view(text->second.stand_in) : value;
}

}  // namespace vornelle
