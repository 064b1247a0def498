/*
 * Reads MP4 atom headers through a supplied reader and returns them as lists, one tree level at a
 * time. top_level and children both step from atom to atom with atom_at, which tests each size
 * against its limit and draws on one budget for the whole life of the walk. chunk_offset_tables
 * repeats children to search a moov at every depth. A failure on the way gives nullopt, not a
 * partial list.
 */
#include "tags/mp4_atoms.h"

#include <algorithm>

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

namespace vornelle {
namespace {

constexpr std::array<std::string_view, 11> kContainers{"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                                        "minf", "moof", "traf", "trak", "stsd"};
// First children that show a meta atom without version and flags.
constexpr std::array<std::string_view, 5> kBareMetaChildren{"hdlr", "ilst", "mhdr", "ctry", "lang"};

bool one_of(std::string_view name, const std::string_view* begin, const std::string_view* end) {
  for (const std::string_view* n = begin; n != end; ++n) {
    if (*n == name) return true;
  }
  return false;
}

}  // namespace

bool ranges_equal(const ByteReader& a, long a_at, const ByteReader& b, long b_at, long length) {
  constexpr long kChunk = 64 * 1024;
  for (long done = 0; done < length;) {
    const long take = std::min(kChunk, length - done);
    const TagLib::ByteVector x = a(a_at + done, static_cast<unsigned long>(take));
    const TagLib::ByteVector y = b(b_at + done, static_cast<unsigned long>(take));
    // Testing the length of x is enough, since a shorter y already differs from it; without the
    // test, two equally short reads would pass as equal.
    if (static_cast<long>(x.size()) != take || x != y) return false;
    done += take;
  }
  return true;
}

uint32_t mp4_be32(const TagLib::ByteVector& bytes, unsigned int at) {
  uint32_t value = 0;
  // The cast keeps a byte such as FF from sign-extending over the bits already gathered. There is
  // no bounds check, so callers make sure that four bytes exist from `at`.
  for (unsigned int i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

uint64_t mp4_be64(const TagLib::ByteVector& bytes, unsigned int at) {
  return (static_cast<uint64_t>(mp4_be32(bytes, at)) << 32) | mp4_be32(bytes, at + 4);
}

bool is_taglib_mp4_container(const std::string& type) {
  return one_of(type, kContainers.data(), kContainers.data() + kContainers.size());
}

std::optional<Mp4Atom> Mp4AtomWalk::atom_at(long at, long limit, bool top) {
  if (--budget_ < 0 || limit - at < 8) return std::nullopt;
  // Sixteen bytes take in a 64-bit size with the same read; near the end of the content 8 are
  // enough for the short form.
  const TagLib::ByteVector h = read_(at, 16);
  if (h.size() < 8) return std::nullopt;
  Mp4Atom atom{at, 8, static_cast<long>(mp4_be32(h, 0)), std::string(h.data() + 4, 4)};
  if (atom.size == 1) {
    // The LONG_MAX test keeps the cast below from turning a huge size negative.
    if (h.size() < 16 || mp4_be64(h, 8) > static_cast<uint64_t>(LONG_MAX)) return std::nullopt;
    atom.header = 16;
    atom.size = static_cast<long>(mp4_be64(h, 8));
  } else if (atom.size == 0 && top) {
    atom.size = length_ - at;
  }
  // Sizes 2 to 7, a 64-bit size under 16 and a size of 0 inside a parent end here. Every accepted
  // atom thus has at least 8 bytes, which keeps the callers' loops moving forward.
  if (atom.size < atom.header) return std::nullopt;
  // With 600 bytes left, a top-level mdat of 1000 is accepted and ends the loop in top_level; a
  // moov or a nested atom of that size is refused.
  if (atom.size > limit - at && !(top && atom.type != "moov")) return std::nullopt;
  return atom;
}

std::optional<std::vector<Mp4Atom>> Mp4AtomWalk::top_level() {
  std::vector<Mp4Atom> atoms;
  for (long at = 0; at + 8 <= length_;) {
    std::optional<Mp4Atom> atom = atom_at(at, length_, true);
    if (!atom) return std::nullopt;
    at = atom->end();
    atoms.push_back(std::move(*atom));
  }
  return atoms;
}

std::optional<std::vector<Mp4Atom>> Mp4AtomWalk::children(const Mp4Atom& parent) {
  long begin = parent.offset + parent.header;
  if (parent.type == "meta") {
    const TagLib::ByteVector next = read_(begin, 8);
    if (next.size() < 8) return std::nullopt;
    // After version and flags, these four bytes would be the first child's size; a child's name
    // here means that the children start at once.
    if (one_of(std::string_view(next.data() + 4, 4), kBareMetaChildren.data(),
               kBareMetaChildren.data() + kBareMetaChildren.size())) {
      return std::nullopt;
    }
    begin += 4;
  } else if (parent.type == "stsd") {
    // Skips version and flags and the entry count, 4 bytes each.
    begin += 8;
  }
  if (begin > parent.end()) return std::nullopt;
  std::vector<Mp4Atom> atoms;
  // Unlike in top_level, 1 to 7 leftover bytes are an error, because atom_at needs 8 before the
  // parent's end.
  for (long at = begin; at < parent.end();) {
    std::optional<Mp4Atom> atom = atom_at(at, parent.end(), false);
    if (!atom) return std::nullopt;
    at = atom->end();
    atoms.push_back(std::move(*atom));
  }
  return atoms;
}

std::optional<std::vector<Mp4Atom>> Mp4AtomWalk::chunk_offset_tables(const Mp4Atom& moov) {
  std::vector<Mp4Atom> tables;
  // Depth first, children in order, as TagLib's findall lists them.
  std::vector<std::pair<Mp4Atom, std::vector<Mp4Atom>>> stack;
  std::optional<std::vector<Mp4Atom>> inside = children(moov);
  if (!inside) return std::nullopt;
  stack.emplace_back(moov, std::move(*inside));
  // Runs parallel to `stack`: each entry is the index of the next child to visit at that level, so
  // both are pushed and popped together.
  std::vector<size_t> next{0};
  while (!stack.empty()) {
    auto& [parent, kids] = stack.back();
    size_t& index = next.back();
    if (index == kids.size()) {
      stack.pop_back();
      next.pop_back();
      continue;
    }
    // Copied, with the index already advanced, because the push below may reallocate `stack` and
    // invalidate `parent` and `kids`.
    const Mp4Atom atom = kids[index++];
    if (atom.type == "stco" || atom.type == "co64") {
      if (parent.type != "stbl") return std::nullopt;
      tables.push_back(atom);
    }
    if (is_taglib_mp4_container(atom.type)) {
      std::optional<std::vector<Mp4Atom>> grand = children(atom);
      if (!grand) return std::nullopt;
      stack.emplace_back(atom, std::move(*grand));
      next.push_back(0);
    }
  }
  return tables;
}

}  // namespace vornelle
