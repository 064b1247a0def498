#include "tags/save_prechecks.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "tags/byte_fields.h"
#include "tags/open_tag_file.h"
#include "tags/stream_read.h"

namespace vornelle {
namespace {

constexpr int kMaxAtomDepth = 64;
constexpr long kMaxAtoms = 50000;
constexpr long kMaxChunks = 50000;
constexpr int kMaxChapterDepth = 32;

// The ID3v2 syncsafe number at `at`, in a ByteVector or the string_view of bytes shown in place.
template <typename Bytes>
long syncsafe(const Bytes& v, unsigned int at) {
  long value = 0;
  for (unsigned int i = 0; i < 4; ++i) value = (value << 7) | (static_cast<uint8_t>(v[at + i]) & 0x7F);
  return value;
}

bool is_mp4_container(const TagLib::ByteVector& name) {
  static const char* const kContainers[] = {"moov", "udta", "mdia", "meta", "ilst", "stbl",
                                            "minf", "moof", "traf", "trak", "stsd"};
  // Compared in place: this runs for every atom, and a ByteVector per name costs allocations.
  for (const char* container : kContainers) {
    if (name.size() == 4 && std::memcmp(name.data(), container, 4) == 0) return true;
  }
  return false;
}

// Walks the atom tree the way TagLib reads it (meta skips 4 bytes of version and flags, stsd
// 8 bytes), without recursion.
std::optional<std::string> check_mp4_atoms(TagLib::IOStream& stream) {
  struct Range {
    long begin;
    long end;
    int depth;
  };
  const long file_end = stream.length();
  std::vector<Range> pending{{0, file_end, 0}};
  long atoms = 0;
  bool has_moov = false;
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    for (long at = range.begin; at < range.end;) {
      if (range.end - at < 8) return "An MP4 atom is cut short";
      if (++atoms > kMaxAtoms) return "The MP4 file has too many atoms";
      const TagLib::ByteVector header = read_at(stream, at, 16);
      if (header.size() < 8) return "An MP4 atom is cut short";
      uint64_t length = big_endian(header, 0, 4);
      long header_size = 8;
      if (length == 1) {
        if (header.size() < 16) return "An MP4 atom is cut short";
        length = big_endian(header, 8, 8);
        header_size = 16;
      } else if (length == 0 && range.depth == 0) {
        length = static_cast<uint64_t>(file_end - at);  // the last atom runs to the end of the file
      }
      const TagLib::ByteVector name = header.mid(4, 4);
      // A partial download cuts the media data short. TagLib's save moves it as a whole and
      // leaves its bytes alone, so a top-level atom other than the movie running past the end
      // of the file is harmless; within the movie every length must hold.
      if (range.depth == 0 && length > static_cast<uint64_t>(range.end - at) && name != "moov" &&
          length >= static_cast<uint64_t>(header_size) && !is_mp4_container(name)) {
        length = static_cast<uint64_t>(range.end - at);
      }
      if (length < static_cast<uint64_t>(header_size) || length > static_cast<uint64_t>(range.end - at)) {
        return "An MP4 atom claims more bytes than its parent holds";
      }
      const long end = at + static_cast<long>(length);
      if (range.depth == 0 && name == "moov") has_moov = true;
      if (name == "stco" || name == "co64") {
        const TagLib::ByteVector table = read_at(stream, at + header_size, 8);
        if (table.size() < 8) return "An MP4 sample offset table is cut short";
        const uint64_t entries = big_endian(table, 4, 4);
        const uint64_t entry_size = name == "stco" ? 4 : 8;
        if (static_cast<uint64_t>(header_size) + 8 + entries * entry_size > length) {
          return "An MP4 sample offset table claims more entries than its atom holds";
        }
      }
      if (is_mp4_container(name)) {
        if (range.depth + 1 > kMaxAtomDepth) return "The MP4 atoms are nested too deeply";
        long skip = 0;
        if (name == "meta") skip = 4;
        if (name == "stsd") skip = 8;
        if (at + header_size + skip > end) return "An MP4 atom is cut short";
        pending.push_back({at + header_size + skip, end, range.depth + 1});
      }
      at = end;
    }
  }
  if (!has_moov) return "The MP4 file has no movie atom";
  return std::nullopt;
}

bool valid_chunk_name(const TagLib::ByteVector& name) {
  if (name.size() != 4) return false;
  for (const char c : name) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// Walks the chunk list as TagLib 1.13 reads it: it stops at the first bad chunk and then
// writes a tag chunk after whatever it found, so a list without audio chunks is refused.
std::optional<std::string> check_riff_chunks(TagLib::IOStream& stream, bool aiff) {
  const long size = stream.length();
  bool has_format = false;
  bool has_audio = false;
  long chunks = 0;
  for (long at = 12; at + 8 <= size;) {
    if (++chunks > kMaxChunks) return "The file has too many chunks";
    const TagLib::ByteVector header = read_at(stream, at, 8);
    if (header.size() < 8) break;
    const TagLib::ByteVector name = header.mid(0, 4);
    const uint64_t length = aiff ? big_endian(header, 4, 4) : little_endian32(header, 4);
    if (!valid_chunk_name(name)) return "A chunk of the file has an invalid name";
    if (static_cast<uint64_t>(at) + 8 + length > static_cast<uint64_t>(size)) {
      return "A chunk of the file claims more bytes than the file holds";
    }
    if (name == (aiff ? "COMM" : "fmt ")) has_format = true;
    if (name == (aiff ? "SSND" : "data")) has_audio = true;
    at += 8 + static_cast<long>(length);
    if ((at & 1) != 0) {
      const TagLib::ByteVector pad = read_at(stream, at, 1);
      if (pad.size() == 1 && pad[0] == '\0') ++at;
    }
  }
  if (!has_format || !has_audio) return "The file's chunk list holds no audio";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_before_save(ContainerKind kind, TagLib::IOStream& stream) {
  if (leading_id3v2_size(stream) > stream.length()) return "The ID3v2 tag claims more bytes than the file holds";
  switch (kind) {
    case ContainerKind::Mp4:
      return check_mp4_atoms(stream);
    case ContainerKind::Wav:
      return check_riff_chunks(stream, false);
    case ContainerKind::Aiff:
      return check_riff_chunks(stream, true);
    default:
      return std::nullopt;
  }
}

bool id3v2_frames_damaged(TagLib::IOStream& stream) {
  const long tag_size = leading_id3v2_size(stream);
  if (tag_size == 0) return false;
  const TagLib::ByteVector header = read_at(stream, 0, 10);
  const int version = static_cast<uint8_t>(header[3]);
  const int flags = static_cast<uint8_t>(header[5]);
  if (version < 2 || version > 4) return true;
  if (version < 4 && (flags & 0x80) != 0) return false;
  const long body_end = tag_size - ((flags & 0x10) != 0 ? 10 : 0);
  const StreamBytes read = view_or_read_at(stream, 10, static_cast<unsigned long>(body_end - 10));
  const std::string_view body = read.bytes();
  const long end = static_cast<long>(body.size());
  long at = 0;
  if (version > 2 && (flags & 0x40) != 0 && end >= 4) {
    const long extended = version == 3 ? 4 + static_cast<long>(big_endian(body, 0, 4)) : syncsafe(body, 0);
    if (extended > end) return true;
    at = extended;
  }
  const long id_size = version == 2 ? 3 : 4;
  const long frame_header = version == 2 ? 6 : 10;
  long frames = 0;
  while (at + frame_header <= end) {
    if (body[static_cast<unsigned int>(at)] == '\0') break;  // padding
    bool valid_id = true;
    for (long i = 0; i < id_size; ++i) {
      const char c = body[static_cast<unsigned int>(at + i)];
      valid_id = valid_id && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    // Like TagLib, take bytes that are no frame after readable frames as the end of the
    // frames (some taggers leave garbage in the padding); only a tag with no readable frame
    // at all counts as damaged then.
    if (!valid_id) return frames == 0;
    const auto u = static_cast<unsigned int>(at + id_size);
    const long plain = static_cast<long>(big_endian(body, u, version == 2 ? 3 : 4));
    long size = plain;
    if (version == 4) {
      bool all_syncsafe = true;
      for (unsigned int i = 0; i < 4; ++i) all_syncsafe = all_syncsafe && (static_cast<uint8_t>(body[u + i]) & 0x80) == 0;
      const long safe = syncsafe(body, u);
      // iTunes writes plain sizes in version 2.4 tags; TagLib accepts either.
      size = all_syncsafe && at + frame_header + safe <= end ? safe : plain;
    }
    if (size == 0) break;
    // TagLib keeps the frames in front of one whose size runs past the tag.
    if (at + frame_header + size > end) return frames == 0;
    at += frame_header + size;
    ++frames;
  }
  return false;
}

bool id3v2_chapters_too_deep(TagLib::IOStream& stream) {
  const long tag_size = leading_id3v2_size(stream);
  if (tag_size == 0) return false;
  const TagLib::ByteVector header = read_at(stream, 0, 10);
  const int version = static_cast<uint8_t>(header[3]);
  if (version != 3 && version != 4) return false;  // chapter frames exist from version 2.3 on
  const StreamBytes read = view_or_read_at(stream, 10, static_cast<unsigned long>(tag_size - 10));
  const std::string_view body = read.bytes();
  const long body_end = static_cast<long>(body.size());
  auto at = [&](long i) { return static_cast<uint8_t>(body[static_cast<unsigned int>(i)]); };
  // Skips a NUL-terminated text from `i`; returns the offset after it, or -1.
  auto skip_text = [&](long i, long end) {
    while (i < end && at(i) != 0) ++i;
    return i < end ? i + 1 : -1;
  };
  struct Range {
    long begin;
    long end;
    int depth;
  };
  std::vector<Range> pending{{0, body_end, 0}};
  long frames = 0;
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    for (long i = range.begin; i + 10 <= range.end && at(i) != 0;) {
      if (++frames > kMaxAtoms) return true;
      const long size = version == 4 ? syncsafe(body, static_cast<unsigned int>(i + 4))
                                     : static_cast<long>(big_endian(body, static_cast<unsigned int>(i + 4), 4));
      const long end = i + 10 + size;
      if (size <= 0 || end > range.end) break;
      const std::string_view id = body.substr(static_cast<size_t>(i), 4);
      long sub = -1;
      if (id == "CHAP") {
        sub = skip_text(i + 10, end);
        if (sub >= 0) sub += 16;
      } else if (id == "CTOC") {
        sub = skip_text(i + 10, end);
        if (sub >= 0 && sub + 2 <= end) {
          long entries = at(sub + 1);
          sub += 2;
          while (sub >= 0 && entries-- > 0) sub = skip_text(sub, end);
        } else {
          sub = -1;
        }
      }
      if (sub >= 0 && sub < end) {
        if (range.depth + 1 > kMaxChapterDepth) return true;
        pending.push_back({sub, end, range.depth + 1});
      }
      i = end;
    }
  }
  return false;
}

std::string latin1_safe(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<uint8_t>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    bool valid = length != 0 && i + length <= utf8.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<uint8_t>(utf8[i + k]) & 0xC0) == 0x80;
    if (valid && (length == 1 || lead == 0xC2 || lead == 0xC3)) {
      out.append(utf8.substr(i, length));
    } else {
      out.push_back('?');
      if (!valid) length = 1;
    }
    i += length;
  }
  return out;
}

}  // namespace vornelle
