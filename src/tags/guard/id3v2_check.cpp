#include "tags/guard/id3v2_check.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tags/guard/limits.h"
#include "tags/id3v2_unsynchronisation.h"

namespace vornelle::guard {
namespace {

constexpr uint64_t kFrameHeaderSize = 10;  // ID3v2.3 and 2.4; 2.2 has neither CHAP nor compression

bool is_frame_id(std::string_view id) {
  if (id.size() != 4) return false;
  for (const char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// TagLib's synch-safe reading: 7 bits a byte, or a plain big-endian number when a byte has its
// top bit set (as some writers store it).
uint32_t synch_safe(std::string_view b) {
  uint32_t sum = 0;
  const size_t count = std::min<size_t>(b.size(), 4);
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<uint8_t>(b[i]);
    if (c & 0x80) {
      std::string padded(b.substr(0, 4));
      padded.resize(4, '\0');
      return be32(padded);
    }
    sum |= static_cast<uint32_t>(c & 0x7F) << ((count - 1 - i) * 7);
  }
  return sum;
}

struct FrameHeader {
  std::string id;
  uint32_t size = 0;  // body bytes after the header
  bool compressed = false;
  bool encrypted = false;
  bool unsynchronised = false;
  bool has_data_length = false;
};

// Reads the frame header at the start of `rest` (the bytes from the frame to the end of the
// enclosing data), or nothing when TagLib's frame factory would reject it and stop the walk.
std::optional<FrameHeader> read_frame_header(const ByteView& rest, int version) {
  const std::string h = rest.read(0, kFrameHeaderSize);
  if (h.size() < kFrameHeaderSize) return std::nullopt;
  FrameHeader f;
  f.id = h.substr(0, 4);
  const auto format = static_cast<uint8_t>(h[9]);
  if (version == 3) {
    f.size = be32(h.substr(4));
    f.compressed = format & 0x80;
    f.encrypted = format & 0x40;
  } else {
    f.size = synch_safe(h.substr(4, 4));
    // TagLib accepts iTunes' plain sizes in 2.4 tags when only they lead to a frame ID.
    if (f.size > 127 && !is_frame_id(rest.read(static_cast<uint32_t>(f.size + 10), 4))) {
      const uint32_t plain = be32(h.substr(4));
      if (is_frame_id(rest.read(static_cast<uint32_t>(plain + 10), 4))) f.size = plain;
    }
    f.compressed = format & 0x08;
    f.encrypted = format & 0x04;
    f.unsynchronised = format & 0x02;
    f.has_data_length = format & 0x01;
  }
  if (!is_frame_id(f.id)) return std::nullopt;
  if (f.size <= (f.has_data_length ? 4u : 0u) || f.size > rest.size()) return std::nullopt;
  return f;
}

class FrameWalk {
 public:
  FrameWalk(int version, bool tag_unsynchronised) : version_(version), tag_unsynchronised_(tag_unsynchronised) {}

  std::optional<std::string> run(const ByteView& frames);

 private:
  struct Level {
    ByteView data;
    uint64_t pos = 0;
    uint64_t end = 0;  // frames start while pos + header < end
    int depth = 0;
  };

  std::optional<std::string> inflate_counted(const ByteView& input, std::string* keep);
  // The embedded-frame area of a CHAP or CTOC frame's fields, as TagLib finds it.
  std::optional<Level> embedded_frames(std::string_view id, const ByteView& fields, int depth);

  int version_;
  bool tag_unsynchronised_;
  uint64_t frames_ = 0;
  uint64_t inflated_ = 0;
  uint64_t inflate_consumed_ = 0;
  uint64_t inflate_read_ = 0;
  uint64_t overrun_ = 0;
};

std::optional<std::string> FrameWalk::inflate_counted(const ByteView& input, std::string* keep) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  constexpr size_t kChunk = 64 * 1024;
  // On the heap: the caller may run on a small host-thread stack, and the read's budget
  // counts the stack that is left.
  std::vector<unsigned char> out(kChunk);
  std::string in;
  uint64_t pos = 0;
  std::optional<std::string> reason;
  for (;;) {
    if (z.avail_in == 0) {
      in = input.read(pos, kChunk);
      if (in.empty()) break;
      pos += in.size();
      inflate_read_ += in.size();
      if (inflate_read_ > kMaxInflateInput) {
        reason = "compressed ID3v2 frames hold more than 64 MiB";
        break;
      }
      z.next_in = reinterpret_cast<unsigned char*>(in.data());
      z.avail_in = static_cast<unsigned int>(in.size());
    }
    z.next_out = out.data();
    z.avail_out = static_cast<unsigned int>(out.size());
    const uLong consumed_before = z.total_in;
    const int result = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    inflated_ += produced;
    inflate_consumed_ += z.total_in - consumed_before;
    if (keep != nullptr) keep->append(reinterpret_cast<const char*>(out.data()), produced);
    if (inflated_ > kMaxInflatedBytes) {
      reason = "compressed ID3v2 frames inflate to more than 16 MiB";
      break;
    }
    if (inflated_ > kInflateRatioFloor && inflated_ > kMaxInflateRatio * inflate_consumed_) {
      reason = "compressed ID3v2 frames inflate more than 64:1";
      break;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) break;  // end of stream, or damaged data
    if (result == Z_BUF_ERROR && z.avail_in != 0) break;
  }
  inflateEnd(&z);
  return reason;
}

std::optional<FrameWalk::Level> FrameWalk::embedded_frames(std::string_view id, const ByteView& fields, int depth) {
  // TagLib keeps the position when an element ID has no terminator.
  auto skip_string = [&fields](uint64_t pos) {
    const std::optional<uint64_t> nul = fields.find(0, pos);
    return nul ? *nul + 1 : pos;
  };
  const uint64_t size = fields.size();
  uint64_t pos = 0;
  if (id == "CHAP") {
    if (size < 18) return std::nullopt;
    pos = skip_string(0) + 16;  // element ID, then start and end times and offsets
  } else {
    if (size < 6) return std::nullopt;
    pos = skip_string(0);
    ++pos;  // flags
    const std::optional<uint8_t> entry_count = fields.at(pos++);
    for (unsigned int i = 0; i < entry_count.value_or(0); ++i) pos = skip_string(pos);
  }
  if (pos >= size || size - pos < kFrameHeaderSize) return std::nullopt;
  return Level{fields.sub(pos), 0, size - pos, depth + 1};
}

std::optional<std::string> FrameWalk::run(const ByteView& frames) {
  std::vector<Level> stack;
  stack.push_back({frames, 0, frames.size(), 0});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.pos + kFrameHeaderSize >= level.end) {
      stack.pop_back();
      continue;
    }
    const ByteView rest = level.data.sub(level.pos);
    // Top-level frames end at the padding; embedded ones at the first rejected header.
    const std::optional<FrameHeader> header = level.depth == 0 && rest.at(0) == 0
                                                  ? std::nullopt
                                                  : read_frame_header(rest, version_);
    if (!header) {
      stack.pop_back();
      continue;
    }
    if (++frames_ > kMaxId3v2Frames) return "ID3v2 tag holds more than 200000 frames";
    level.pos += header->size + kFrameHeaderSize;
    const int depth = level.depth;

    ByteView frame = rest;
    if (version_ >= 4 && (tag_unsynchronised_ || header->unsynchronised)) {
      frame = ByteView::of_memory(rest.read(0, kFrameHeaderSize) +
                                  resynchronise(rest.read(kFrameHeaderSize, header->size)));
    }
    if (header->encrypted) continue;  // TagLib keeps encrypted frames as opaque bytes
    const bool container = header->id == "CHAP" || header->id == "CTOC";
    ByteView fields;
    if (header->compressed || header->has_data_length) {
      const uint64_t offset = kFrameHeaderSize + 4;
      if (header->compressed) {
        // TagLib inflates from the frame's data to the end of the enclosing bytes.
        if (frame.size() <= offset) continue;
        std::string kept;
        if (auto reason = inflate_counted(frame.sub(offset), container ? &kept : nullptr)) return reason;
        if (!container) continue;
        fields = ByteView::of_memory(std::move(kept));
      } else {
        // TagLib takes the data length from the frame at face value and copies that much of
        // the bytes after it, even past the frame's end.
        fields = frame.sub(offset, synch_safe(frame.read(kFrameHeaderSize, 4)));
        const uint64_t own = header->size - 4;
        if (fields.size() > own) overrun_ += fields.size() - own;
        if (overrun_ > kMaxDataLengthOverrun) return "ID3v2 data lengths reach more than 16 MiB past their frames";
      }
    } else {
      fields = frame.sub(kFrameHeaderSize, header->size);
    }
    if (!container) continue;
    std::optional<Level> embedded = embedded_frames(header->id, fields, depth);
    if (!embedded) continue;
    if (embedded->depth > kMaxEmbeddedFrameDepth) return "ID3v2 CHAP/CTOC frames nest deeper than 32 levels";
    stack.push_back(std::move(*embedded));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_id3v2_tag(StreamReader& reader, uint64_t offset) {
  const std::string header = reader.read(offset, 10);
  if (header.size() < 10 || header.compare(0, 3, "ID3") != 0) return std::nullopt;
  uint64_t tag_size = 0;
  for (size_t i = 6; i < 10; ++i) {
    const auto c = static_cast<uint8_t>(header[i]);
    if (c & 0x80) return std::nullopt;  // TagLib reads no tag with such a size
    tag_size = (tag_size << 7) | c;
  }
  const int version = static_cast<uint8_t>(header[3]);
  if (tag_size == 0 || version < 3) return std::nullopt;
  const auto flags = static_cast<uint8_t>(header[5]);
  const bool unsynchronised = flags & 0x80;
  ByteView data = ByteView::of_stream(reader, offset + 10, tag_size);
  // Up to 2.3 the whole tag is unsynchronised at once; 2.4 does it frame by frame.
  if (version <= 3 && unsynchronised) data = ByteView::of_memory(resynchronise(data.read_all()));
  uint64_t start = 0;
  if (flags & 0x40) {
    const uint32_t extended_size = synch_safe(data.read(0, 4));
    if (extended_size <= data.size()) start = extended_size;
  }
  return FrameWalk(version, unsynchronised).run(data.sub(start));
}

}  // namespace vornelle::guard
