#include "tags/mp4_cover_codes.h"

#include <string>
#include <vector>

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
  // The walk of TagLib's covr parser: data atoms one after another. Anything it would stop
  // at early, or read past the end, is left to TagLib as it is. The headers come first: the
  // images themselves are read only when TagLib drops one.
  const long start = atom->offset + atom->header;
  const long size = atom->size - atom->header;
  struct Image {
    long offset;  // of its data atom
    uint32_t length;
    uint32_t code;
  };
  std::vector<Image> images;
  bool dropped = false;
  for (long pos = 0; pos < size;) {
    if (size - pos < 16) return std::nullopt;
    const TagLib::ByteVector header = file.read_at(start + pos, 16);
    if (header.size() != 16) return std::nullopt;
    const uint32_t length = mp4_be32(header, 0);
    if (length < 16 || length > size - pos || header.mid(4, 4) != "data") return std::nullopt;
    const uint32_t code = mp4_be32(header, 8);
    dropped = dropped || !taglib_reads_code(code);
    images.push_back(Image{start + pos, length, code});
    pos += length;
  }
  if (!dropped) return std::nullopt;
  TagLib::MP4::CoverArtList covers;
  for (const Image& image : images) {
    const TagLib::ByteVector bytes = file.read_at(image.offset + 16, image.length - 16);
    if (bytes.size() != image.length - 16) return std::nullopt;
    covers.append(TagLib::MP4::CoverArt(static_cast<TagLib::MP4::CoverArt::Format>(image.code), bytes));
  }
  return covers;
}

}  // namespace vornelle
