#include "tags/guard/ogg_check.h"

#include <algorithm>
#include <vector>

#include "tags/guard/limits.h"
#include "tags/guard/scan.h"
#include "tags/guard/vorbis_comment_check.h"

namespace vornelle::guard {
namespace {

struct Span {
  uint64_t offset = 0;  // in the stream
  uint64_t length = 0;
  uint64_t start = 0;  // in the packet
};

// Adds a segment to a packet, merging it with the previous piece when they are adjacent (as
// the segments of one page are).
void append_segment(std::vector<Span>& spans, uint64_t offset, uint64_t length) {
  if (!spans.empty() && spans.back().offset + spans.back().length == offset) {
    spans.back().length += length;
    return;
  }
  const uint64_t start = spans.empty() ? 0 : spans.back().start + spans.back().length;
  spans.push_back({offset, length, start});
}

// A packet whose bytes lie in spans of the stream, with the first `skip` bytes left out.
class PacketBytes : public CommentBytes {
 public:
  PacketBytes(StreamReader& reader, std::vector<Span> spans, uint64_t skip)
      : reader_(reader), spans_(std::move(spans)), skip_(skip) {
    if (!spans_.empty()) total_ = spans_.back().start + spans_.back().length;
  }
  uint64_t size() const override { return total_ > skip_ ? total_ - skip_ : 0; }
  std::string read(uint64_t pos, size_t n) const override {
    std::string out;
    uint64_t at = pos + skip_;
    auto it = std::upper_bound(spans_.begin(), spans_.end(), at,
                               [](uint64_t value, const Span& s) { return value < s.start; });
    if (it == spans_.begin()) return out;
    for (--it; it != spans_.end() && out.size() < n; ++it) {
      if (at >= it->start + it->length) continue;
      const uint64_t within = at - it->start;
      const uint64_t take = std::min<uint64_t>(n - out.size(), it->length - within);
      out += reader_.read(it->offset + within, static_cast<size_t>(take));
      at += take;
    }
    return out;
  }

 private:
  StreamReader& reader_;
  std::vector<Span> spans_;
  uint64_t skip_;
  uint64_t total_ = 0;
};

}  // namespace

std::optional<std::string> check_ogg(StreamReader& reader, std::string_view prefix) {
  // Some taggers put an ID3v2 tag in front; TagLib skips to the first page wherever it is.
  const uint64_t search_end = id3v2_tag_end(reader, 0) + kMaxMarkerDistance;
  const std::optional<uint64_t> first = find_pattern(reader, "OggS", 0, search_end);
  if (!first) {
    if (reader.length() > search_end) return "no Ogg page within 1 MiB of the start";
    return std::nullopt;
  }
  uint64_t page = *first;
  uint64_t packet = 0;  // index of the packet the next segment belongs to
  uint64_t pages = 0;
  uint64_t comment_bytes = 0;
  std::vector<Span> comment;
  while (packet < 2) {
    const std::string header = reader.read(page, 27);
    if (header.size() < 27 || header.compare(0, 4, "OggS") != 0) return std::nullopt;
    const size_t segment_count = static_cast<uint8_t>(header[26]);
    const std::string lacing = reader.read(page + 27, segment_count);
    if (segment_count == 0 || lacing.size() != segment_count) return std::nullopt;
    if (++pages > kMaxOggCommentPages) return "Ogg header packets span more than 65536 pages";
    const uint64_t page_data = page + 27 + segment_count;
    uint64_t data = page_data;
    for (const char c : lacing) {
      const auto length = static_cast<uint8_t>(c);
      if (packet == 1) {
        append_segment(comment, data, length);
        comment_bytes += length;
        if (comment_bytes > kMaxOggCommentBytes) return "Ogg comment packet is larger than 256 MiB";
      }
      data += length;
      if (length < 255 && ++packet == 2) break;
    }
    if (packet < 2 && (static_cast<uint8_t>(header[5]) & 0x04)) return std::nullopt;  // end of stream
    page = page_data;
    for (const char c : lacing) page += static_cast<uint8_t>(c);
  }
  if (PacketBytes(reader, comment, 0).read(0, prefix.size()) != prefix) return std::nullopt;
  return check_vorbis_comment(PacketBytes(reader, std::move(comment), prefix.size()));
}

}  // namespace vornelle::guard
