#include "tags/ogg_stream_duration.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vornelle {
namespace {

constexpr int kMaxPagesToFirstGranule = 20000;
constexpr int kMaxResyncs = 16;          // junk between pages before the first audio page
constexpr int kMaxLastPageCandidates = 4096;
constexpr long kLastPageSearch = 1L << 20;
constexpr unsigned int kMaxHeaderPacket = 1U << 20;  // the Vorbis setup header, with room

struct OggPage {
  long offset = 0;
  int64_t granule = -1;
  bool last_of_stream = false;  // the end-of-stream flag
  uint32_t serial = 0;
  long body = 0;  // offset of the body in the file
  long end = 0;   // offset just past the page
  std::vector<uint8_t> lacing;
};

// Header and segment table are read apart, each small enough for the stream's read-ahead
// window, which then serves the next page too.
std::optional<OggPage> read_page(FdStream& stream, long offset) {
  const TagLib::ByteVector header = stream.read_at(offset, 27);
  if (header.size() < 27 || !header.startsWith("OggS") || header[4] != 0) return std::nullopt;
  OggPage page;
  page.offset = offset;
  page.granule = header.toLongLong(6, false);
  page.last_of_stream = (static_cast<uint8_t>(header[5]) & 4) != 0;
  page.serial = header.toUInt(14, false);
  const unsigned int segments = static_cast<uint8_t>(header[26]);
  const TagLib::ByteVector table = stream.read_at(offset + 27, segments);
  if (table.size() < segments) return std::nullopt;
  long body_size = 0;
  page.lacing.reserve(segments);
  for (unsigned int i = 0; i < segments; ++i) {
    page.lacing.push_back(static_cast<uint8_t>(table[i]));
    body_size += page.lacing.back();
  }
  page.body = offset + 27 + segments;
  page.end = page.body + body_size;
  if (page.end > stream.length()) return std::nullopt;  // cut off by the end of the file
  return page;
}

// The page at `offset`, or, when junk sits there, the next page within 64 KiB.
std::optional<OggPage> next_page(FdStream& stream, long offset) {
  if (std::optional<OggPage> page = read_page(stream, offset)) return page;
  constexpr unsigned long kResyncWindow = 64 * 1024;
  const TagLib::ByteVector window = stream.read_at(offset, kResyncWindow);
  const char* bytes = window.data();
  for (long at = 1; at + 4 <= static_cast<long>(window.size()); ++at) {
    if (bytes[at] != 'O' || std::memcmp(bytes + at, "OggS", 4) != 0) continue;
    if (std::optional<OggPage> page = read_page(stream, offset + at)) return page;
  }
  return std::nullopt;
}

// What the codec's identification and setup headers tell about measuring the stream.
struct CodecSetup {
  int header_packets = 0;
  long rate = 0;
  long pre_skip = 0;
  long speex_packet_samples = 0;
  long vorbis_block_sizes[2] = {0, 0};
  std::vector<bool> vorbis_mode_long;  // block flag of each Vorbis mode
};

// Reads the Vorbis modes from the end of the setup header, where they sit after fields whose
// lengths only a full parse of the codebooks would give: scanning back from the framing bit,
// each mode is 41 bits (block flag, 16 zero bits of window type, 16 zero bits of transform
// type, 8 bits of mapping) and a 6-bit count precedes them. The largest count that fits is
// taken, as a short count can match by chance.
std::vector<bool> vorbis_modes_from_setup(const TagLib::ByteVector& setup) {
  const long bits = static_cast<long>(setup.size()) * 8;
  auto bit = [&](long i) { return (static_cast<uint8_t>(setup[static_cast<unsigned int>(i / 8)]) >> (i % 8)) & 1; };
  auto field = [&](long first, int count) {  // Vorbis packs bits least significant first
    uint32_t value = 0;
    for (int k = count - 1; k >= 0; --k) value = (value << 1) | static_cast<uint32_t>(bit(first + k));
    return value;
  };
  long framing = bits - 1;
  while (framing >= 0 && bit(framing) == 0) --framing;
  if (framing < 0) return {};
  std::vector<bool> flags_from_end;
  std::vector<bool> best;
  for (long mode_end = framing; mode_end - 41 - 6 >= 0 && flags_from_end.size() < 64; mode_end -= 41) {
    const long mode = mode_end - 41;
    if (field(mode + 1, 16) != 0 || field(mode + 17, 16) != 0) break;
    flags_from_end.push_back(bit(mode) != 0);
    if (field(mode - 6, 6) + 1 == flags_from_end.size()) best.assign(flags_from_end.rbegin(), flags_from_end.rend());
  }
  return best;
}

// Reads the identification header; the Vorbis modes come later, from the setup header.
std::optional<CodecSetup> codec_setup(OggCodec codec, const TagLib::ByteVector& id) {
  CodecSetup setup;
  switch (codec) {
    case OggCodec::Opus:
      if (id.size() < 19 || !id.startsWith("OpusHead")) return std::nullopt;
      setup.header_packets = 2;
      setup.rate = 48000;
      setup.pre_skip = id.toUShort(10, false);
      return setup;
    case OggCodec::Speex:
      if (id.size() < 72 || !id.startsWith("Speex   ")) return std::nullopt;
      setup.header_packets = 2 + static_cast<int>(std::min(id.toUInt(68, false), 16U));
      setup.rate = id.toUInt(36, false);
      // Speex frames hold 160 to 640 samples and packets a handful of them; other values
      // leave the packet length unknown.
      if (const uint32_t frame = id.toUInt(56, false), frames = std::max(id.toUInt(64, false), 1U);
          frame <= 65536 && frames <= 1024) {
        setup.speex_packet_samples = static_cast<long>(frame) * frames;
      } else {
        setup.speex_packet_samples = -1;
      }
      return setup;
    case OggCodec::Vorbis: {
      if (id.size() < 30 || !id.startsWith("\x01vorbis")) return std::nullopt;
      setup.header_packets = 3;
      setup.rate = id.toUInt(12, false);
      const auto sizes = static_cast<uint8_t>(id[28]);
      setup.vorbis_block_sizes[0] = 1L << (sizes & 0xF);
      setup.vorbis_block_sizes[1] = 1L << (sizes >> 4);
      return setup;
    }
  }
  return std::nullopt;
}

// Samples of an Opus packet from its table-of-contents byte and, for code 3, its frame count.
long opus_packet_samples(const TagLib::ByteVector& start) {
  if (start.isEmpty()) return 0;
  const auto toc = static_cast<uint8_t>(start[0]);
  const int config = toc >> 3;
  long frame = 0;  // in 48 kHz samples
  if (config < 12) {
    static constexpr long kSilk[4] = {480, 960, 1920, 2880};
    frame = kSilk[config % 4];
  } else if (config < 16) {
    frame = config % 2 == 0 ? 480 : 960;
  } else {
    static constexpr long kCelt[4] = {120, 240, 480, 960};
    frame = kCelt[config % 4];
  }
  switch (toc & 3) {
    case 0:
      return frame;
    case 1:
    case 2:
      return 2 * frame;
    default:
      return start.size() > 1 ? frame * (static_cast<uint8_t>(start[1]) & 0x3F) : 0;
  }
}

// Counts the samples of audio packets in stream order; a Vorbis packet's count depends on the
// block size of the one before it, and the first gives none.
class PacketSamples {
 public:
  explicit PacketSamples(OggCodec codec, const CodecSetup& setup) : codec_(codec), setup_(setup) {}

  // Returns the samples of the next audio packet, given its first bytes; -1 when unknown.
  long next(const TagLib::ByteVector& start) {
    switch (codec_) {
      case OggCodec::Opus:
        return opus_packet_samples(start);
      case OggCodec::Speex:
        return setup_.speex_packet_samples;
      case OggCodec::Vorbis: {
        const std::vector<bool>& modes = setup_.vorbis_mode_long;
        if (modes.empty() || start.isEmpty() || (static_cast<uint8_t>(start[0]) & 1) != 0) return -1;
        int mode_bits = 0;
        while ((1UL << mode_bits) < modes.size()) ++mode_bits;
        const unsigned int mode = (static_cast<uint8_t>(start[0]) >> 1) & ((1U << mode_bits) - 1);
        if (mode >= modes.size()) return -1;
        const long block = setup_.vorbis_block_sizes[modes[mode] ? 1 : 0];
        const long samples = previous_block_ > 0 ? previous_block_ / 4 + block / 4 : 0;
        previous_block_ = block;
        return samples;
      }
    }
    return -1;
  }

 private:
  OggCodec codec_;
  const CodecSetup& setup_;
  long previous_block_ = 0;
};

struct StreamStart {
  uint32_t serial = 0;
  CodecSetup setup;
  int64_t start = 0;
};

// Walks the pages of the first logical stream up to the first page that completes an audio
// packet and derives the stream's start position from it.
std::optional<StreamStart> find_stream_start(OggCodec codec, FdStream& stream) {
  std::optional<OggPage> page = read_page(stream, 0);
  if (!page) return std::nullopt;
  StreamStart result;
  result.serial = page->serial;
  std::vector<TagLib::ByteVector> headers(1);
  std::optional<CodecSetup> setup;  // known once the identification header is complete
  std::optional<PacketSamples> samples;
  int packet = 0;            // index of the packet the next segment belongs to
  bool packet_open = false;  // the current packet began on an earlier segment
  TagLib::ByteVector audio_start;

  int resyncs = 0;
  for (int pages = 0; page && pages < kMaxPagesToFirstGranule; ++pages) {
    if (page->serial == result.serial) {
      // The body is read once, when a packet the walk needs starts or continues on the page.
      std::optional<TagLib::ByteVector> body;
      auto bytes_at = [&](long at, unsigned int length) {
        if (!body) body = stream.read_at(page->body, static_cast<unsigned long>(page->end - page->body));
        return body->mid(static_cast<unsigned int>(at - page->body), length);
      };
      long at = page->body;
      long completed_samples = 0;
      bool completed_audio = false;
      bool known = true;
      for (const uint8_t lacing : page->lacing) {
        const bool header = !setup || packet < setup->header_packets;
        if (header) {
          if (static_cast<int>(headers.size()) <= packet) headers.resize(packet + 1);
          if (headers[packet].size() + lacing > kMaxHeaderPacket) return std::nullopt;
          // Only the identification and setup headers are needed; a comment header may be
          // megabytes of pictures.
          if (packet == 0 || (codec == OggCodec::Vorbis && packet == 2)) {
            headers[packet].append(bytes_at(at, lacing));
          }
        } else if (!packet_open) {
          audio_start = bytes_at(at, 2);
        }
        packet_open = lacing == 255;
        if (!packet_open) {
          if (packet == 0) {
            setup = codec_setup(codec, headers[0]);
            if (!setup) return std::nullopt;
            samples.emplace(codec, *setup);
          } else if (header && codec == OggCodec::Vorbis && packet == 2 && headers[2].startsWith("\x05vorbis")) {
            setup->vorbis_mode_long = vorbis_modes_from_setup(headers[2]);
          }
          if (!header) {
            const long n = samples->next(audio_start);
            if (n < 0) known = false;
            completed_samples += n;
            completed_audio = true;
          }
          ++packet;
        }
        at += lacing;
      }
      if (completed_audio && page->granule != -1) {
        result.setup = *setup;
        // A first page holding more samples than its position says starts before zero: that
        // is no audio to take off. Packets of unknown length leave the start at zero, and so
        // does a first audio page that also ends the stream: its position may be cut short
        // to trim the end.
        int64_t start = 0;
        const bool measurable = known && !page->last_of_stream &&
                                !__builtin_sub_overflow(page->granule, static_cast<int64_t>(completed_samples), &start);
        result.start = measurable ? std::max<int64_t>(0, start) : 0;
        return result;
      }
    }
    const long end = page->end;
    page = read_page(stream, end);
    if (!page && ++resyncs <= kMaxResyncs) page = next_page(stream, end);
  }
  return std::nullopt;
}

// The granule position of the last complete page of the stream, searched back from the end:
// first through the last 8 KiB (where a last page nearly always starts), then the last 128 KiB
// (a page holds at most 65307 bytes), then further. The first two steps share one count of
// candidates, so splitting them only saves reading the bytes that are not needed.
std::optional<int64_t> last_granule(FdStream& stream, uint32_t serial) {
  struct Step {
    long reach;
    bool fresh_count;
  };
  const long size = stream.length();
  long searched_from = size;
  int candidates = 0;
  for (const Step step : {Step{8L * 1024, true}, Step{128L * 1024, false}, Step{kLastPageSearch, true}}) {
    const long begin = std::max(0L, size - step.reach);
    if (begin >= searched_from) break;
    const TagLib::ByteVector tail = stream.read_at(begin, static_cast<unsigned long>(searched_from + 3 - begin));
    const char* bytes = tail.data();
    if (step.fresh_count) candidates = 0;
    for (long at = static_cast<long>(tail.size()) - 4; at >= 0 && candidates < kMaxLastPageCandidates; --at) {
      if (bytes[at] != 'O' || std::memcmp(bytes + at, "OggS", 4) != 0) continue;
      ++candidates;
      const std::optional<OggPage> page = read_page(stream, begin + at);
      if (page && page->serial == serial && page->granule != -1) return page->granule;
    }
    searched_from = begin;
  }
  return std::nullopt;
}

}  // namespace

double ogg_stream_seconds(OggCodec codec, FdStream& stream) {
  const std::optional<StreamStart> start = find_stream_start(codec, stream);
  if (!start || start->setup.rate <= 0) return 0.0;
  const std::optional<int64_t> last = last_granule(stream, start->serial);
  if (!last) return 0.0;
  // A position no file of this size can reach is a damaged page, whatever the pages before
  // it say: no codec packs more than 65536 samples into a byte.
  if (static_cast<double>(*last) > static_cast<double>(stream.length()) * 65536.0) return 0.0;
  int64_t samples = 0;
  // Damaged pages carry any granule at all; a difference that overflows is no duration.
  if (__builtin_sub_overflow(*last, start->start, &samples) ||
      __builtin_sub_overflow(samples, static_cast<int64_t>(start->setup.pre_skip), &samples)) {
    return 0.0;
  }
  return samples > 0 ? static_cast<double>(samples) / static_cast<double>(start->setup.rate) : 0.0;
}

}  // namespace vornelle
