#include "tags/guard/mp4_check.h"

#include <array>
#include <climits>
#include <string_view>
#include <vector>

#include "tags/guard/limits.h"

namespace vornelle::guard {
namespace {

// The atoms whose children TagLib 1.13 reads.
constexpr std::array<std::string_view, 11> kContainers{"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                                        "minf", "moof", "traf", "trak", "stsd"};
// Children that show a "meta" atom written without the full-atom version and flags.
constexpr std::array<std::string_view, 5> kBareMetaChildren{"hdlr", "ilst", "mhdr", "ctry", "lang"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (const std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

struct Atom {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t header_size = 8;
  std::string name;
};

// Reads the atom header at `offset`, or nothing where TagLib stops reading atoms altogether.
std::optional<Atom> read_atom(StreamReader& reader, uint64_t offset) {
  const std::string header = reader.read(offset, 8);
  if (header.size() != 8) return std::nullopt;
  Atom atom{offset, be32(header), 8, header.substr(4, 4)};
  if (atom.length == 0) {
    atom.length = reader.length() - offset;  // the last atom, up to the end of the file
  } else if (atom.length == 1) {
    const std::string wide = reader.read(offset + 8, 8);
    if (wide.size() != 8 || be64(wide) > static_cast<uint64_t>(LONG_MAX)) return std::nullopt;
    atom.length = be64(wide);
    atom.header_size = 16;
  }
  if (atom.length < 8) return std::nullopt;
  return atom;
}

}  // namespace

std::optional<std::string> check_mp4_atoms(StreamReader& reader) {
  const uint64_t file_end = reader.length();
  std::vector<uint64_t> open_ends;  // ends of the containers being read, innermost last
  uint64_t cursor = 0;  // TagLib reads the next atom where the previous one left the file position
  uint64_t atoms = 0;
  for (;;) {
    while (!open_ends.empty() && cursor >= open_ends.back()) open_ends.pop_back();
    if (open_ends.empty() && cursor + 8 > file_end) break;
    const std::optional<Atom> atom = read_atom(reader, cursor);
    if (!atom) break;
    if (++atoms > kMaxMp4Atoms) return "MP4 file holds more than 50000 atoms";
    const uint64_t end = atom->offset + atom->length;
    const bool container = contains(kContainers, atom->name);
    if (!container) {
      cursor = end;
      continue;
    }
    if (open_ends.size() + 1 > static_cast<size_t>(kMaxMp4Depth)) return "MP4 atoms nest deeper than 64 levels";
    open_ends.push_back(end);
    cursor = atom->offset + atom->header_size;
    if (atom->name == "meta") {
      const std::string next = reader.read(cursor, 8);
      const bool bare = next.size() == 8 && contains(kBareMetaChildren, std::string_view(next).substr(4, 4));
      if (!bare) cursor += 4;
    } else if (atom->name == "stsd") {
      cursor += 8;
    }
  }
  return std::nullopt;
}

}  // namespace vornelle::guard
