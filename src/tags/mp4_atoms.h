#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <taglib/tbytevector.h>

namespace vornelle {

// Reads up to `length` bytes at `offset` (fewer at the end of the content).
using ByteReader = std::function<TagLib::ByteVector(long offset, unsigned long length)>;

// The reader of a stream with read_at(offset, length), which must outlive it.
template <typename Stream>
ByteReader byte_reader(Stream& stream) {
  return [&stream](long offset, unsigned long length) { return stream.read_at(offset, length); };
}

// Whether the `length` bytes at `a_at` of `a` and at `b_at` of `b` are the same, read 64 KiB
// at a time.
bool ranges_equal(const ByteReader& a, long a_at, const ByteReader& b, long b_at, long length);

// One MP4 atom as its header describes it.
struct Mp4Atom {
  long offset = 0;
  long header = 8;  // 16 with a 64-bit size
  long size = 0;
  std::string type;

  long end() const { return offset + size; }
};

// Walks MP4 atoms the way TagLib 1.13 reads them, without recursion and within a budget of
// atoms: the children of its container atoms (meta after 4 bytes of version and flags, stsd
// after 8), which must tile their parent exactly. Every answer is nullopt for bytes that are
// not such a tree, or once the budget is spent.
class Mp4AtomWalk {
 public:
  Mp4AtomWalk(ByteReader read, long length) : read_(std::move(read)), length_(length) {}

  // The top-level atoms. The last may have size 0 (up to the end of the content), a last one
  // other than moov may run past the end (a partial download), and fewer than 8 bytes may
  // follow it, all as TagLib reads them.
  std::optional<std::vector<Mp4Atom>> top_level();

  // The atoms inside a container atom. A meta atom written without version and flags, which
  // readers disagree about, counts as no tree.
  std::optional<std::vector<Mp4Atom>> children(const Mp4Atom& parent);

  // Every stco and co64 atom inside `moov`, in the order TagLib finds them (depth first),
  // each directly inside an stbl atom.
  std::optional<std::vector<Mp4Atom>> chunk_offset_tables(const Mp4Atom& moov);

  const ByteReader& reader() const { return read_; }

 private:
  std::optional<Mp4Atom> atom_at(long at, long limit, bool top);

  ByteReader read_;
  long length_;
  long budget_ = 50000;
};

// Whether TagLib 1.13 reads the children of atoms of `type`.
bool is_taglib_mp4_container(const std::string& type);

// Big-endian words of a byte vector at `at`.
uint32_t mp4_be32(const TagLib::ByteVector& bytes, unsigned int at);
uint64_t mp4_be64(const TagLib::ByteVector& bytes, unsigned int at);

}  // namespace vornelle
