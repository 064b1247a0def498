#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "tags/mp4_atoms.h"

namespace vornelle {

class FdStream;

// Bytes of an atom header with a 32-bit size.
inline constexpr long kMp4AtomHeader = 8;

// The atoms TagLib 1.13 finds the tag by: the first moov, its first udta, that one's first
// meta and its first ilst, as far as they exist.
struct Mp4TagPath {
  Mp4Atom moov;
  std::optional<Mp4Atom> udta;
  std::optional<Mp4Atom> meta;
  std::optional<Mp4Atom> ilst;
  std::vector<Mp4Atom> meta_children;
  bool fragmented = false;  // the file has a top-level moof
};

// The path, or nullopt for bytes that are no tree of atoms or have no moov.
std::optional<Mp4TagPath> find_mp4_tag_path(Mp4AtomWalk& walk);

// Where TagLib 1.13's MP4 save puts the ilst it renders. It replaces `length` bytes at
// `offset` by the ilst atom (after `prefix` bytes of a new udta, meta and hdlr when the file
// had no ilst) and a "free" atom, and grows the sizes of `parents` and every chunk offset past
// `offset` by the difference.
struct IlstPlacement {
  bool replaces_ilst = false;  // the file has moov/udta/meta/ilst: it and "free" atoms beside it go
  long offset = 0;
  long length = 0;
  long prefix = 0;
  bool new_udta = false;
  std::vector<Mp4Atom> parents;       // as the file read has them
  std::vector<Mp4Atom> chunk_tables;  // stco and co64, as the file read has them
  long original_length = 0;
};

// The placement for the file TagLib read, or null for a layout it is not modelled for (which
// TagLib may damage, or treat in ways of its own): fragments, whose base offsets TagLib moves
// in the first fragment only; a meta atom without version and flags; a moov of size 0; a new
// tag going into a parent with a 64-bit size; a chunk offset table with a 64-bit size.
std::unique_ptr<IlstPlacement> plan_ilst_placement(FdStream& original);

// What TagLib writes for an ilst atom of `ilst_size` bytes: how much longer the file gets, and
// the size of the "free" atom after the ilst (0 for none). It pads a grown ilst to the next
// multiple of 1 KiB, and fills room left over with the free atom.
struct IlstWrite {
  long delta = 0;
  long padding = 0;
};

IlstWrite ilst_write(const IlstPlacement& placement, long ilst_size);

}  // namespace vornelle
