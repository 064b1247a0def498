#include "tags/mp4_cover_codes.h"

#include <string>

#include "tags/mp4_atoms.h"

namespace vornelle {
namespace {

bool taglib_reads_code(uint32_t code) {
  using TagLib::MP4::CoverArt;
  return code == CoverArt::JPEG || code == CoverArt::PNG || code == CoverArt::BMP || code == CoverArt::GIF ||
         code == CoverArt::Unknown;
}

// The first of `atoms` of `type`, as TagLib finds it.
std::optional<Mp4Atom> child(const std::optional<std::vector<Mp4Atom>>& atoms, const char* type) {
  if (!atoms) return std::nullopt;
  for (const Mp4Atom& atom : *atoms) {
    if (atom.type == type) return atom;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TagLib::MP4::CoverArtList> mp4_covers_taglib_drops(FdStream& file) {
  Mp4AtomWalk walk(byte_reader(file), file.length());
  std::optional<Mp4Atom> atom = child(walk.top_level(), "moov");
  for (const char* type : {"udta", "meta", "ilst", "covr"}) {
    if (!atom) return std::nullopt;
    atom = child(walk.children(*atom), type);
  }
  if (!atom) return std::nullopt;
  const TagLib::ByteVector data = file.read_at(atom->offset + atom->header, static_cast<unsigned long>(atom->size - atom->header));
  if (static_cast<long>(data.size()) != atom->size - atom->header) return std::nullopt;
  // The walk of TagLib's covr parser: data atoms one after another. Anything it would stop
  // at early, or read past the end, is left to TagLib as it is.
  TagLib::MP4::CoverArtList covers;
  bool dropped = false;
  for (unsigned int pos = 0; pos < data.size();) {
    if (data.size() - pos < 16) return std::nullopt;
    const uint32_t length = mp4_be32(data, pos);
    if (length < 16 || length > data.size() - pos || data.mid(pos + 4, 4) != "data") return std::nullopt;
    const uint32_t code = mp4_be32(data, pos + 8);
    dropped = dropped || !taglib_reads_code(code);
    covers.append(TagLib::MP4::CoverArt(static_cast<TagLib::MP4::CoverArt::Format>(code), data.mid(pos + 16, length - 16)));
    pos += length;
  }
  if (!dropped) return std::nullopt;
  return covers;
}

}  // namespace vornelle
