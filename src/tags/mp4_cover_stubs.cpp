#include "tags/mp4_cover_stubs.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <taglib/mp4atom.h>
#include <taglib/tfile.h>

#include "tags/picture_stubs.h"

namespace vornelle {
namespace {

// TagLib's atom parser works on a File; this one only gives it the stream.
class AtomSource : public TagLib::File {
 public:
  explicit AtomSource(TagLib::IOStream* stream) : TagLib::File(stream) {}
  TagLib::Tag* tag() const override { return nullptr; }
  TagLib::AudioProperties* audioProperties() const override { return nullptr; }
  bool save() override { return false; }
};

TagLib::ByteVector read_at(TagLib::IOStream& stream, long offset, unsigned long length) {
  stream.seek(offset, TagLib::IOStream::Beginning);
  return stream.readBlock(length);
}

TagLib::ByteVector be32(uint32_t value) { return TagLib::ByteVector::fromUInt(value, true); }

// The splice that makes an atom's size field say `removed` bytes fewer, or nothing when the
// field does not hold the length TagLib took. An atom sized 0 runs to the end of the file,
// which moves with the cut, so it needs no splice (and gets an empty one).
std::optional<Splice> shrunk_size_field(TagLib::IOStream& stream, const TagLib::MP4::Atom& atom, long removed) {
  const TagLib::ByteVector header = read_at(stream, atom.offset, 16);
  if (header.size() < 8) return std::nullopt;
  const uint32_t size = header.toUInt(0U, true);
  if (size == 0) return Splice{atom.offset, 0, {}};
  if (size == 1) {
    if (header.size() < 16) return std::nullopt;
    const long long wide = header.toLongLong(8U, true);
    if (wide != atom.length || wide - removed < 16) return std::nullopt;
    return Splice{atom.offset + 8, 8, TagLib::ByteVector::fromLongLong(wide - removed, true)};
  }
  if (static_cast<long>(size) != atom.length || atom.length - removed < 8) return std::nullopt;
  return Splice{atom.offset, 4, be32(static_cast<uint32_t>(atom.length - removed))};
}

// Cuts the images of one covr item, walking its data atoms as TagLib's covr parser does and
// stopping, with the rest left whole, where the parser would stop or read past an atom's end.
// Returns the bytes removed; the item's own size field is adjusted in the first splice.
long cut_covr(TagLib::IOStream& stream, const TagLib::MP4::Atom& covr, std::vector<Splice>& splices) {
  const TagLib::ByteVector header = read_at(stream, covr.offset, 8);
  if (header.size() < 8 || static_cast<long>(header.toUInt(0U, true)) != covr.length || covr.length < 8) return 0;
  std::vector<Splice> cuts;
  long removed = 0;
  const long end = covr.offset + covr.length;
  for (long pos = covr.offset + 8; end - pos >= 16;) {
    const TagLib::ByteVector data_header = read_at(stream, pos, 16);
    if (data_header.size() < 16 || !data_header.containsAt("data", 4)) break;
    const long length = data_header.toUInt(0U, true);
    if (length < 16 || length > end - pos) break;
    const long keep = std::min(length - 16, kStubPictureBytes);
    if (length - 16 > keep) {
      cuts.push_back({pos, 4, be32(static_cast<uint32_t>(16 + keep))});
      cuts.push_back({pos + 16 + keep, length - 16 - keep, {}});
      removed += length - 16 - keep;
    }
    pos += length;
  }
  if (removed == 0) return 0;
  splices.push_back({covr.offset, 4, be32(static_cast<uint32_t>(covr.length - removed))});
  splices.insert(splices.end(), cuts.begin(), cuts.end());
  return removed;
}

bool nests_in(const TagLib::MP4::Atom& child, const TagLib::MP4::Atom& parent) {
  return child.offset >= parent.offset + 8 && child.length >= 8 && child.offset + child.length <= parent.offset + parent.length;
}

}  // namespace

std::vector<Splice> mp4_cover_stub_splices(TagLib::IOStream& stream) {
  const long size = stream.length();
  AtomSource source(&stream);
  TagLib::MP4::Atoms atoms(&source);
  TagLib::MP4::AtomList path = atoms.path("moov", "udta", "meta", "ilst");
  if (path.size() != 4) return {};
  std::vector<const TagLib::MP4::Atom*> chain(path.begin(), path.end());
  if (chain[0]->offset < 0 || chain[0]->length < 8 || chain[0]->offset + chain[0]->length > size) return {};
  for (size_t i = 1; i < chain.size(); ++i) {
    if (!nests_in(*chain[i], *chain[i - 1])) return {};
  }
  const TagLib::MP4::Atom& ilst = *chain.back();
  std::vector<Splice> cuts;
  long removed = 0;
  for (const TagLib::MP4::Atom* item : ilst.children) {
    if (item->name == "covr" && nests_in(*item, ilst)) removed += cut_covr(stream, *item, cuts);
  }
  if (removed == 0) return {};
  std::vector<Splice> splices;
  for (const TagLib::MP4::Atom* container : chain) {
    std::optional<Splice> field = shrunk_size_field(stream, *container, removed);
    if (!field) return {};
    if (field->length > 0) splices.push_back(*std::move(field));
  }
  splices.insert(splices.end(), cuts.begin(), cuts.end());
  return splices;
}

}  // namespace vornelle
