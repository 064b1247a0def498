/*
 * Works out where a save will put the tag's ilst atom and how much the file grows for it. The atom
 * walk first yields the path moov, udta, meta, ilst; the plan turns that path into a byte range,
 * the enclosing atoms and the chunk tables, all with their positions before the save. The size
 * arithmetic then needs only the plan and an ilst size, so one plan can be asked about several
 * sizes.
 */
#include "tags/mp4_ilst_placement.h"

#include <algorithm>

#include "tags/fd_stream.h"

namespace vornelle {
namespace {

// A new tag's meta header with version and flags, and the hdlr atom TagLib writes into it.
constexpr long kNewMetaPrefix = 12 + 33;

std::optional<Mp4Atom> first_of(const std::vector<Mp4Atom>& atoms, const char* type) {
  for (const Mp4Atom& atom : atoms) {
    if (atom.type == type) return atom;
  }
  return std::nullopt;
}

}  // namespace

// A missing udta, meta or ilst just leaves its field empty, while children that cannot be walked
// fail the whole search. A set ilst therefore implies a set meta and udta.
std::optional<Mp4TagPath> find_mp4_tag_path(Mp4AtomWalk& walk) {
  const std::optional<std::vector<Mp4Atom>> top = walk.top_level();
  if (!top) return std::nullopt;
  Mp4TagPath path;
  std::optional<Mp4Atom> moov = first_of(*top, "moov");
  if (!moov) return std::nullopt;
  path.moov = *moov;
  path.fragmented = first_of(*top, "moof").has_value();
  const std::optional<std::vector<Mp4Atom>> in_moov = walk.children(path.moov);
  if (!in_moov) return std::nullopt;
  path.udta = first_of(*in_moov, "udta");
  if (path.udta) {
    const std::optional<std::vector<Mp4Atom>> in_udta = walk.children(*path.udta);
    if (!in_udta) return std::nullopt;
    path.meta = first_of(*in_udta, "meta");
  }
  if (path.meta) {
    std::optional<std::vector<Mp4Atom>> in_meta = walk.children(*path.meta);
    if (!in_meta) return std::nullopt;
    path.meta_children = std::move(*in_meta);
    path.ilst = first_of(path.meta_children, "ilst");
  }
  return path;
}

std::unique_ptr<IlstPlacement> plan_ilst_placement(FdStream& original) {
  Mp4AtomWalk walk(byte_reader(original), original.length());
  const std::optional<Mp4TagPath> path = find_mp4_tag_path(walk);
  // Fragments carry base offsets of their own, which TagLib moves in the first fragment only.
  if (!path || path->fragmented) return nullptr;
  // A movie atom of size 0 runs to the end of the file; TagLib would grow that 0.
  if (path->moov.header == 8 && mp4_be32(original.read_at(path->moov.offset, 4), 0) == 0) return nullptr;
  auto p = std::make_unique<IlstPlacement>();
  p->original_length = original.length();
  if (path->ilst) {
    p->replaces_ilst = true;
    p->offset = path->ilst->offset;
    p->length = path->ilst->size;
    const std::vector<Mp4Atom>& siblings = path->meta_children;
    // The search always succeeds, since path->ilst was picked from this same list by the same
    // first match.
    const size_t index = static_cast<size_t>(
        std::find_if(siblings.begin(), siblings.end(), [](const Mp4Atom& a) { return a.type == "ilst"; }) -
        siblings.begin());
    // Only the direct neighbours count. With free at 500 (100 bytes), ilst at 600 (300) and free
    // at 900 (50), the range becomes offset 500, length 450.
    if (index > 0 && siblings[index - 1].type == "free") {
      p->offset = siblings[index - 1].offset;
      p->length += siblings[index - 1].size;
    }
    if (index + 1 < siblings.size() && siblings[index + 1].type == "free") p->length += siblings[index + 1].size;
    p->parents = {path->moov, *path->udta, *path->meta};
  } else {
    // Also taken when a meta without ilst exists: the new meta goes in front of the host's present
    // children.
    const Mp4Atom& host = path->udta ? *path->udta : path->moov;
    if (host.header != 8) return nullptr;  // TagLib would write into its 64-bit size
    p->new_udta = !path->udta;
    p->offset = host.offset + 8;
    p->prefix = kNewMetaPrefix + (p->new_udta ? kMp4AtomHeader : 0);
    p->parents = {path->moov};
    if (path->udta) p->parents.push_back(*path->udta);
  }
  std::optional<std::vector<Mp4Atom>> tables = walk.chunk_offset_tables(path->moov);
  if (!tables) return nullptr;
  for (const Mp4Atom& table : *tables) {
    if (table.header != 8 || table.size < 16) return nullptr;  // TagLib reads each at a fixed place
  }
  p->chunk_tables = std::move(*tables);
  return p;
}

IlstWrite ilst_write(const IlstPlacement& p, long ilst_size) {
  // For 3000 bytes the rounding is 72, so the free atom takes 80 with its header.
  const long rounding = ((ilst_size + 1023) & ~1023L) - ilst_size;
  if (!p.replaces_ilst) return {p.prefix + ilst_size + 8 + rounding, 8 + rounding};
  const long change = ilst_size - p.length;
  // A gap of 1 to 7 bytes cannot hold an atom header, so the file grows instead: 3000 bytes
  // replacing 3004 give delta 76, padding 80.
  if (change > 0 || (change < 0 && change > -8)) return {ilst_size + 8 + rounding - p.length, 8 + rounding};
  if (change < 0) return {0, -change};
  return {0, 0};
}

}  // namespace vornelle
