#include "tags/precise_duration.h"

#include <cstdint>
#include <optional>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/flacfile.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/mpegheader.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xingheader.h>

#include "tags/byte_fields.h"
#include "tags/header_durations.h"
#include "tags/mpeg_stream_duration.h"
#include "tags/ogg_stream_duration.h"
#include "tags/open_tag_file.h"

namespace vornelle {
namespace {

constexpr long kJunkLimit = 1024;

double frames_over_rate(double frames, int rate) { return rate > 0 ? frames / rate : 0.0; }

double milliseconds_of(const TagLib::AudioProperties* properties) {
  return properties != nullptr ? properties->lengthInMilliseconds() / 1000.0 : 0.0;
}

double mpeg_seconds(TagLib::MPEG::File& file, FdStream& stream) {
  const TagLib::MPEG::Properties* properties = file.audioProperties();
  const TagLib::MPEG::XingHeader* xing = properties != nullptr ? properties->xingHeader() : nullptr;
  if (xing != nullptr && xing->totalFrames() > 0) {
    const long offset = file.firstFrameOffset();
    if (offset >= 0) {
      const TagLib::MPEG::Header header(&file, offset, false);
      if (header.isValid() && header.samplesPerFrame() > 0) {
        return frames_over_rate(static_cast<double>(xing->totalFrames()) * header.samplesPerFrame(),
                                header.sampleRate());
      }
    }
  }
  // Without a frame count the duration is estimated from the bitrate over the bytes from the
  // first frame to the end, as other readers estimate it; TagLib's own estimate stops at the
  // last frame it finds and misses Layer I frames altogether.
  const double estimate = mpeg_bitrate_estimate_seconds(stream);
  return estimate > 0 ? estimate : milliseconds_of(properties);
}

// An atom's extent: [begin, end) of the whole atom, body starting at `body`.
struct Atom {
  long begin;
  long body;
  long end;
};

// Returns the first child named `name` among the atoms that fill [begin, end).
std::optional<Atom> find_atom(FdStream& stream, long begin, long end, const char* name, long* resume = nullptr) {
  constexpr int kMaxSiblings = 50000;
  long at = begin;
  for (int i = 0; i < kMaxSiblings && at + 8 <= end; ++i) {
    const TagLib::ByteVector header = stream.read_at(at, 16);
    if (header.size() < 8) return std::nullopt;
    uint64_t size = big_endian(header, 0, 4);
    long header_size = 8;
    if (size == 1) {
      if (header.size() < 16) return std::nullopt;
      size = big_endian(header, 8, 8);
      header_size = 16;
    } else if (size == 0) {
      size = static_cast<uint64_t>(end - at);  // extends to the end of its parent
    }
    if (size < static_cast<uint64_t>(header_size) || size > static_cast<uint64_t>(end - at)) return std::nullopt;
    const Atom atom{at, at + header_size, at + static_cast<long>(size)};
    if (header.mid(4, 4) == TagLib::ByteVector(name, 4)) {
      if (resume != nullptr) *resume = atom.end;
      return atom;
    }
    at = atom.end;
  }
  return std::nullopt;
}

bool is_sound_track(FdStream& stream, const Atom& mdia) {
  const std::optional<Atom> hdlr = find_atom(stream, mdia.body, mdia.end, "hdlr");
  if (!hdlr || hdlr->end - hdlr->begin < 20) return false;
  return stream.read_at(hdlr->begin + 16, 4) == TagLib::ByteVector("soun", 4);
}

double media_header_seconds(FdStream& stream, const Atom& mdia) {
  const std::optional<Atom> mdhd = find_atom(stream, mdia.body, mdia.end, "mdhd");
  if (!mdhd) return 0.0;
  const TagLib::ByteVector box = stream.read_at(mdhd->begin, 40);
  if (box.size() < 28 || mdhd->end - mdhd->begin < 28) return 0.0;
  uint64_t timescale = 0;
  uint64_t duration = 0;
  if (static_cast<uint8_t>(box[8]) == 1) {
    if (box.size() < 40 || mdhd->end - mdhd->begin < 40) return 0.0;
    timescale = big_endian(box, 28, 4);
    duration = big_endian(box, 32, 8);
    if (duration == UINT64_MAX) return 0.0;  // "unknown"
  } else {
    timescale = big_endian(box, 20, 4);
    duration = big_endian(box, 24, 4);
    if (duration == UINT32_MAX) return 0.0;
  }
  return timescale > 0 ? static_cast<double>(duration) / static_cast<double>(timescale) : 0.0;
}

// Fields of an ADTS header at `h` (7 bytes): frame length, sampling rate and samples, or a
// zero length when it is none.
struct AdtsFrame {
  long length = 0;
  int rate = 0;
  long samples = 0;
};

AdtsFrame parse_adts_header(const uint8_t* h) {
  static constexpr int kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return {};  // sync, layer 00
  const int rate_index = (h[2] >> 2) & 0xF;
  if (rate_index >= 13) return {};
  const long length = ((h[3] & 3L) << 11) | (static_cast<long>(h[4]) << 3) | (h[5] >> 5);
  if (length < 7) return {};
  return {length, kRates[rate_index], ((h[6] & 3L) + 1) * 1024};
}

}  // namespace

double adts_duration_seconds(FdStream& stream) {
  const long size = stream.length();
  long at = leading_id3v2_size(stream);
  // The first frame may follow up to 1024 bytes of junk.
  const TagLib::ByteVector window = stream.read_at(at, kJunkLimit + 7);
  const auto* w = reinterpret_cast<const uint8_t*>(window.data());
  long start = -1;
  for (long i = 0; i + 7 <= static_cast<long>(window.size()) && i <= kJunkLimit; ++i) {
    if (parse_adts_header(w + i).length > 0) {
      start = at + i;
      break;
    }
  }
  if (start < 0) return 0.0;

  // Walk the frames through a large buffer: a long book holds hundreds of thousands.
  constexpr long kChunk = 1 << 16;
  int rate = 0;
  double samples = 0;
  TagLib::ByteVector buffer;
  long buffer_begin = 0;
  for (at = start; at + 7 <= size;) {
    if (at < buffer_begin || at + 7 > buffer_begin + static_cast<long>(buffer.size())) {
      buffer = stream.read_at(at, kChunk);
      buffer_begin = at;
      if (buffer.size() < 7) break;
    }
    const AdtsFrame frame = parse_adts_header(reinterpret_cast<const uint8_t*>(buffer.data()) + (at - buffer_begin));
    if (frame.length == 0 || at + frame.length > size) break;  // the end, junk or a cut-off frame
    if (rate == 0) rate = frame.rate;
    if (frame.rate != rate) break;
    samples += static_cast<double>(frame.samples);
    at += frame.length;
  }
  return frames_over_rate(samples, rate);
}

// The atoms on the way to the media header are small and close together, so the stream's
// read-ahead window serves most header reads without a system call of their own.
double mp4_sound_track_seconds(FdStream& stream) {
  const std::optional<Atom> moov = find_atom(stream, 0, stream.length(), "moov");
  if (!moov) return 0.0;
  long next = moov->body;
  while (const std::optional<Atom> trak = find_atom(stream, next, moov->end, "trak", &next)) {
    const std::optional<Atom> mdia = find_atom(stream, trak->body, trak->end, "mdia");
    if (mdia && is_sound_track(stream, *mdia)) return media_header_seconds(stream, *mdia);
  }
  return 0.0;
}

bool measures_own_duration(ContainerKind kind) {
  switch (kind) {
    case ContainerKind::Aac:
    case ContainerKind::Mp4:
    case ContainerKind::OggVorbis:
    case ContainerKind::OggOpus:
    case ContainerKind::OggSpeex:
      return true;
    default:
      return false;
  }
}

double precise_duration_seconds(ContainerKind kind, TagLib::File& file, FdStream& stream) {
  switch (kind) {
    case ContainerKind::Aac: {
      // TagLib's MPEG parser takes a false sync inside ADTS data.
      const double adts = adts_duration_seconds(stream);
      return adts > 0 ? adts : adif_seconds(stream);
    }
    case ContainerKind::Mpeg:
      return mpeg_seconds(static_cast<TagLib::MPEG::File&>(file), stream);
    case ContainerKind::Mp4:
      return mp4_sound_track_seconds(stream);
    case ContainerKind::Flac: {
      const auto* p = static_cast<TagLib::FLAC::File&>(file).audioProperties();
      return p ? frames_over_rate(static_cast<double>(p->sampleFrames()), p->sampleRate()) : 0.0;
    }
    case ContainerKind::Wav: {
      const auto* p = static_cast<TagLib::RIFF::WAV::File&>(file).audioProperties();
      return p ? frames_over_rate(p->sampleFrames(), p->sampleRate()) : 0.0;
    }
    case ContainerKind::Aiff: {
      const auto* p = static_cast<TagLib::RIFF::AIFF::File&>(file).audioProperties();
      const double seconds = p ? frames_over_rate(p->sampleFrames(), p->sampleRate()) : 0.0;
      // TagLib reads no properties from a file without sound data, yet its COMM chunk
      // still tells the length.
      return seconds > 0 ? seconds : aiff_comm_seconds(stream);
    }
    case ContainerKind::Ape: {
      const auto* p = static_cast<TagLib::APE::File&>(file).audioProperties();
      return p ? frames_over_rate(p->sampleFrames(), p->sampleRate()) : 0.0;
    }
    case ContainerKind::WavPack: {
      const auto* p = static_cast<TagLib::WavPack::File&>(file).audioProperties();
      return p ? frames_over_rate(p->sampleFrames(), p->sampleRate()) : 0.0;
    }
    case ContainerKind::Musepack: {
      // TagLib counts one frame too many in SV4 and SV5 files.
      if (has_musepack_sv4_to_sv6_header(stream)) return musepack_sv4_to_sv6_seconds(stream);
      const auto* p = static_cast<TagLib::MPC::File&>(file).audioProperties();
      return p ? frames_over_rate(p->sampleFrames(), p->sampleRate()) : 0.0;
    }
    case ContainerKind::OggVorbis:
      return ogg_stream_seconds(OggCodec::Vorbis, stream);
    case ContainerKind::OggSpeex:
      return ogg_stream_seconds(OggCodec::Speex, stream);
    case ContainerKind::OggOpus:
      return ogg_stream_seconds(OggCodec::Opus, stream);
  }
  return 0.0;
}

}  // namespace vornelle
