#include "tags/front_padding.h"

#include <cstdint>
#include <cstring>

#include "tags/mpeg_frame_header.h"

namespace vornelle {
namespace {

// Walks bounded by these, as the read pre-checks are: more is no file worth the fast path.
constexpr int kMaxFlacBlocks = 10000;
constexpr int kMaxAtoms = 50000;
constexpr uint32_t kMaxFlacBlockLength = 0xFFFFFF;
constexpr long kId3v2HeaderLength = 10;
constexpr long kMaxId3v2Body = 0x0FFFFFFF;  // a synchsafe size
// As many as the content sniff skips in front of the audio.
constexpr int kMaxStackedTags = 64;

uint32_t be32(const std::string& b, size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

uint64_t be64(const std::string& b, size_t at) { return (uint64_t(be32(b, at)) << 32) | be32(b, at + 4); }

void put_be32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (24 - 8 * i));
}

void put_be64(std::string& b, size_t at, uint64_t v) {
  put_be32(b, at, uint32_t(v >> 32));
  put_be32(b, at + 4, uint32_t(v));
}

// The length of an ID3v2 tag at `at`, 0 when there is none, -1 for a malformed size.
long id3v2_length_at(const StagedReader& read, long at) {
  const std::string h = read(at, kId3v2HeaderLength);
  if (long(h.size()) < kId3v2HeaderLength || h.compare(0, 3, "ID3") != 0) return 0;
  long size = 0;
  for (int i = 6; i < 10; ++i) {
    if (uint8_t(h[i]) & 0x80) return -1;
    size = (size << 7) | uint8_t(h[i]);
  }
  return kId3v2HeaderLength + size + ((uint8_t(h[5]) & 0x10) ? 10 : 0);
}

// The length of an ID3v2 tag at the start, 0 when there is none.
long leading_id3v2_length(const StagedReader& read) { return id3v2_length_at(read, 0); }

std::optional<std::vector<StagedEdit>> grow_flac_padding(const StagedReader& read, long length, long extra) {
  long at = leading_id3v2_length(read);
  if (at < 0 || read(at, 4) != "fLaC") return std::nullopt;
  at += 4;
  std::optional<long> padding_at;
  for (int blocks = 0; blocks < kMaxFlacBlocks; ++blocks) {
    const std::string header = read(at, 4);
    if (header.size() < 4) return std::nullopt;
    const long block_end = at + 4 + long(be32(header, 0) & 0xFFFFFF);
    if (block_end > length) return std::nullopt;
    if ((uint8_t(header[0]) & 0x7F) == 1) padding_at = at;
    if (uint8_t(header[0]) & 0x80) break;
    at = block_end;
  }
  if (!padding_at) return std::nullopt;
  std::string header = read(*padding_at, 4);
  const long grown = long(be32(header, 0) & 0xFFFFFF) + extra;
  if (grown > long(kMaxFlacBlockLength)) return std::nullopt;
  put_be32(header, 0, (be32(header, 0) & 0xFF000000u) | uint32_t(grown));
  const long end = *padding_at + 4 + grown - extra;
  return std::vector<StagedEdit>{{*padding_at, 4, header}, {end, 0, std::string(size_t(extra), '\0')}};
}

struct Atom {
  long offset = 0;
  long header = 0;
  long size = 0;
  std::string type;
};

// The atom at `at`, which must end by `limit`; nullopt for a malformed one.
std::optional<Atom> atom_at(const StagedReader& read, long at, long limit) {
  const std::string h = read(at, 16);
  if (h.size() < 8) return std::nullopt;
  Atom atom{at, 8, long(be32(h, 0)), h.substr(4, 4)};
  if (atom.size == 1) {
    if (h.size() < 16 || be64(h, 8) > uint64_t(limit - at)) return std::nullopt;
    atom.header = 16;
    atom.size = long(be64(h, 8));
  }
  if (atom.size < atom.header || atom.size > limit - at) return std::nullopt;
  return atom;
}

// The atoms directly inside [begin, end), or nullopt when they do not tile it.
std::optional<std::vector<Atom>> children(const StagedReader& read, long begin, long end, int* budget) {
  std::vector<Atom> atoms;
  for (long at = begin; at < end;) {
    if (--*budget < 0) return std::nullopt;
    std::optional<Atom> atom = atom_at(read, at, end);
    if (!atom) return std::nullopt;
    at += atom->size;
    atoms.push_back(std::move(*atom));
  }
  return atoms;
}

// Adds `extra` to every chunk offset in the sample tables of `moov` that points at or past
// `moved_from`. False when a table is malformed or an offset would not fit.
bool move_chunk_offsets(const StagedReader& read, const Atom& moov, long moved_from, long extra,
                        std::vector<StagedEdit>* edits) {
  int budget = kMaxAtoms;
  std::vector<Atom> pending{moov};
  while (!pending.empty()) {
    const Atom parent = pending.back();
    pending.pop_back();
    const std::optional<std::vector<Atom>> inside =
        children(read, parent.offset + parent.header, parent.offset + parent.size, &budget);
    if (!inside) return false;
    for (const Atom& atom : *inside) {
      // Fragments carry offsets of their own, in atoms this edit does not rewrite.
      if (atom.type == "mvex") return false;
      if (atom.type == "trak" || atom.type == "mdia" || atom.type == "minf" || atom.type == "stbl") {
        pending.push_back(atom);
        continue;
      }
      const bool wide = atom.type == "co64";
      if (!wide && atom.type != "stco") continue;
      std::string body = read(atom.offset, atom.size);
      const long entries_at = atom.header + 8;
      if (long(body.size()) != atom.size || atom.size < entries_at) return false;
      const long count = be32(body, size_t(atom.header + 4));
      const long width = wide ? 8 : 4;
      if (count > (atom.size - entries_at) / width) return false;
      for (long i = 0; i < count; ++i) {
        const size_t at = size_t(entries_at + i * width);
        const uint64_t value = wide ? be64(body, at) : be32(body, at);
        if (value < uint64_t(moved_from)) continue;
        const uint64_t moved = value + uint64_t(extra);
        if (wide) {
          put_be64(body, at, moved);
        } else {
          if (moved > UINT32_MAX) return false;
          put_be32(body, at, uint32_t(moved));
        }
      }
      edits->push_back(StagedEdit{atom.offset, atom.size, std::move(body)});
    }
  }
  return true;
}

std::optional<std::vector<StagedEdit>> grow_mp4_padding(const StagedReader& read, long length, long extra) {
  int budget = kMaxAtoms;
  std::optional<Atom> moov;
  std::optional<Atom> after_moov;
  for (long at = 0; at < length;) {
    if (--budget < 0) return std::nullopt;
    const std::optional<Atom> atom = atom_at(read, at, length);
    if (!atom) return std::nullopt;
    if (moov) {
      after_moov = atom;
      break;
    }
    if (atom->type == "mdat") return std::nullopt;  // moov last: the room belongs before the audio
    if (atom->type == "moov") moov = atom;
    at += atom->size;
  }
  if (!moov || !after_moov) return std::nullopt;
  const long room_at = moov->offset + moov->size;
  std::vector<StagedEdit> edits;
  if (!move_chunk_offsets(read, *moov, room_at, extra, &edits)) return std::nullopt;
  if (after_moov->type == "free" && after_moov->header == 8 && after_moov->size + extra <= long(UINT32_MAX)) {
    std::string header = read(room_at, 4);
    put_be32(header, 0, uint32_t(after_moov->size + extra));
    edits.push_back(StagedEdit{room_at, 4, header});
    edits.push_back(StagedEdit{room_at + 8, 0, std::string(size_t(extra), '\0')});
  } else {
    std::string free_atom(size_t(extra), '\0');
    put_be32(free_atom, 0, uint32_t(extra));
    std::memcpy(free_atom.data() + 4, "free", 4);
    edits.push_back(StagedEdit{room_at, 0, std::move(free_atom)});
  }
  return edits;
}

// An ID3v2 tag of `version` with no frames, `length` bytes long, header included.
std::string empty_id3v2_tag(char version, long length) {
  std::string tag(size_t(length), '\0');
  std::memcpy(tag.data(), "ID3", 3);
  tag[3] = version;
  const long body = length - kId3v2HeaderLength;
  for (int i = 0; i < 4; ++i) tag[size_t(6 + i)] = char((body >> (21 - 7 * i)) & 0x7F);
  return tag;
}

std::optional<std::vector<StagedEdit>> grow_mpeg_padding(const StagedReader& read, long length, long extra) {
  const long first = leading_id3v2_length(read);
  if (first <= 0 || first >= length || extra - kId3v2HeaderLength > kMaxId3v2Body) return std::nullopt;
  const char version = read(3, 1).at(0);
  if (version < 2 || version > 4) return std::nullopt;
  // Right after the tag, a frame or a tag that every reader already skips: behind junk or zeros
  // the readers part ways on where the audio starts.
  const std::string next = read(first, 4);
  if (next.size() < 4) return std::nullopt;
  const bool frame = parse_mpeg_frame_header(reinterpret_cast<const uint8_t*>(next.data())).length != 0;
  if (!frame && id3v2_length_at(read, first) <= 0) return std::nullopt;
  return std::vector<StagedEdit>{{first, 0, empty_id3v2_tag(version, extra)}};
}

}  // namespace

long smallest_front_padding(FrontPadding kind) { return kind == FrontPadding::Mpeg ? kId3v2HeaderLength : 8; }

long dropped_front_room(FrontPadding kind, const StagedReader& original, long length) {
  if (kind != FrontPadding::Mpeg) return 0;
  const long first = leading_id3v2_length(original);
  if (first <= 0) return 0;
  long end = first;
  for (int i = 0; i < kMaxStackedTags; ++i) {
    const long tag = id3v2_length_at(original, end);
    if (tag <= 0 || tag > length - end) break;
    end += tag;
  }
  return end - first;
}

std::optional<std::vector<StagedEdit>> grow_front_padding(FrontPadding kind, const StagedReader& read, long length,
                                                          long extra) {
  if (extra < smallest_front_padding(kind) || extra > long(UINT32_MAX) / 2) return std::nullopt;
  switch (kind) {
    case FrontPadding::Flac:
      return grow_flac_padding(read, length, extra);
    case FrontPadding::Mp4:
      return grow_mp4_padding(read, length, extra);
    case FrontPadding::Mpeg:
      return grow_mpeg_padding(read, length, extra);
    case FrontPadding::None:
      break;
  }
  return std::nullopt;
}

}  // namespace vornelle
