#include "tags/mpeg_stream_duration.h"

#include <cstdint>

#include "tags/mpeg_frame_header.h"

namespace vornelle {
namespace {

constexpr long kFrameSearchLimit = 64 * 1024;

// The fields of an MPEG audio frame header that the estimate needs.
struct MpegFrame {
  long length = 0;   // bytes, header included; 0 when the header is invalid
  long bitrate = 0;  // bit/s; 0 for free format
};

MpegFrame parse_mpeg_header(const uint8_t* h) {
  const MpegFrameHeader header = parse_mpeg_frame_header(h);
  if (header.length <= 0) return {};  // free format has no length to count with
  return {header.length, header.bitrate};
}

// Version, layer, sampling rate and channel mode: the fields every frame of a stream shares.
bool same_stream(const uint8_t* a, const uint8_t* b) {
  return (a[1] & 0xFE) == (b[1] & 0xFE) && (a[2] & 0x0C) == (b[2] & 0x0C) && (a[3] & 0xC0) == (b[3] & 0xC0);
}

// The end of the ID3v2 tags at the start of the stream: some files carry two in a row.
long end_of_leading_tags(FdStream& stream) {
  long at = 0;
  for (int i = 0; i < 8; ++i) {
    const TagLib::ByteVector header = stream.read_at(at, 10);
    if (header.size() < 10 || !header.startsWith("ID3")) break;
    long size = 0;
    for (unsigned int b = 6; b < 10; ++b) {
      if (static_cast<uint8_t>(header[b]) & 0x80) return at;
      size = (size << 7) | static_cast<uint8_t>(header[b]);
    }
    at += 10 + size + ((static_cast<uint8_t>(header[5]) & 0x10) ? 10 : 0);
  }
  return at;
}

}  // namespace

double mpeg_bitrate_estimate_seconds(FdStream& stream) {
  const long size = stream.length();
  const long start = end_of_leading_tags(stream);
  if (start >= size) return 0.0;
  // The first frame nearly always follows the tags at once: a small window first.
  long searched = 0;
  for (const long reach : {4096L, kFrameSearchLimit}) {
    const TagLib::ByteVector window = stream.read_at(start, static_cast<unsigned long>(reach + 4));
    const auto* w = reinterpret_cast<const uint8_t*>(window.data());
    const long window_size = static_cast<long>(window.size());
    for (long i = searched; i + 4 <= window_size && i <= reach; ++i) {
      const MpegFrame frame = parse_mpeg_header(w + i);
      if (frame.length == 0) continue;
      // The next header is usually inside the window already.
      const long next = i + frame.length;
      const TagLib::ByteVector h = next + 4 <= window_size ? TagLib::ByteVector() : stream.read_at(start + next, 4);
      if (next + 4 > window_size && h.size() < 4) continue;
      const auto* n = next + 4 <= window_size ? w + next : reinterpret_cast<const uint8_t*>(h.data());
      if (parse_mpeg_header(n).length == 0 || !same_stream(w + i, n)) continue;
      return 8.0 * static_cast<double>(size - (start + i)) / static_cast<double>(frame.bitrate);
    }
    searched = reach + 1;
  }
  return 0.0;
}

}  // namespace vornelle
