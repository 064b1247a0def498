#include "tags/open_tag_file.h"

#include <cstdint>

#include "tags/budget_stream.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/speexfile.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>

#include "tags/header_durations.h"

namespace vornelle {
namespace {

constexpr long kJunkLimit = 1024;

TagLib::ByteVector read_at(TagLib::IOStream& stream, long offset, unsigned long length) {
  stream.seek(offset, TagLib::IOStream::Beginning);
  return stream.readBlock(length);
}

uint8_t byte(const TagLib::ByteVector& v, unsigned int i) { return static_cast<uint8_t>(v[i]); }

// Length of the MPEG audio frame whose header starts at `h`, 0 for an invalid header and -1
// for a valid free-format header (whose length cannot be told from the header).
long mpeg_frame_length(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I, 0: reserved
  const int bitrate_index = h[2] >> 4;
  const int rate_index = (h[2] >> 2) & 3;
  if (version == 1 || layer == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  static constexpr int kBitrates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // V1 L1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // V1 L2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // V1 L3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // V2 L1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // V2 L2, L3
  };
  static constexpr int kRates[3] = {44100, 48000, 32000};
  if (bitrate_index == 0) return -1;
  const bool v1 = version == 3;
  const int table = v1 ? (layer == 3 ? 0 : layer == 2 ? 1 : 2) : (layer == 3 ? 3 : 4);
  const long bitrate = kBitrates[table][bitrate_index] * 1000L;
  const long rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  const long padding = (h[2] >> 1) & 1;
  if (layer == 3) return (12 * bitrate / rate + padding) * 4;
  if (layer == 1 && !v1) return 72 * bitrate / rate + padding;
  return 144 * bitrate / rate + padding;
}

// Length of the ADTS frame whose header starts at `h`, or 0 for an invalid header.
long adts_frame_length(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0;  // sync, layer 00
  if (((h[2] >> 2) & 0xF) >= 13) return 0;              // sampling frequency index
  const long length = ((h[3] & 3L) << 11) | (static_cast<long>(h[4]) << 3) | (h[5] >> 5);
  return length >= 7 ? length : 0;
}

// Finds a frame header within kJunkLimit bytes of `start` whose successor (when the file
// holds one) is a frame header too.
bool frames_follow(TagLib::IOStream& stream, long start, bool adts) {
  const long size = stream.length();
  const TagLib::ByteVector window = read_at(stream, start, kJunkLimit + 8);
  const auto* w = reinterpret_cast<const uint8_t*>(window.data());
  const long header_size = adts ? 7 : 4;
  for (long i = 0; i + header_size <= static_cast<long>(window.size()) && i <= kJunkLimit; ++i) {
    const long length = adts ? adts_frame_length(w + i) : mpeg_frame_length(w + i);
    if (length == 0) continue;
    if (length < 0) return true;
    const long next = start + i + length;
    if (next + header_size > size) return true;
    const TagLib::ByteVector h = read_at(stream, next, static_cast<unsigned long>(header_size));
    if (h.size() < static_cast<unsigned int>(header_size)) continue;
    const auto* n = reinterpret_cast<const uint8_t*>(h.data());
    const bool same_kind = adts ? adts_frame_length(n) != 0
                                : mpeg_frame_length(n) != 0 && (n[1] & 0xFE) == (w[i + 1] & 0xFE);
    if (same_kind) return true;
  }
  return false;
}

bool starts_with_at(TagLib::IOStream& stream, long offset, const char* magic) {
  const TagLib::ByteVector m(magic);
  return read_at(stream, offset, m.size()) == m;
}

}  // namespace

long leading_id3v2_size(TagLib::IOStream& stream) {
  const TagLib::ByteVector header = read_at(stream, 0, 10);
  if (header.size() < 10 || !header.startsWith("ID3")) return 0;
  long size = 0;
  for (unsigned int i = 6; i < 10; ++i) {
    if (byte(header, i) & 0x80) return 0;
    size = (size << 7) | byte(header, i);
  }
  const bool footer = (byte(header, 5) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

namespace {

bool sniff_content(ContainerKind kind, TagLib::IOStream& stream) {
  const long size = stream.length();
  const long tag_end = leading_id3v2_size(stream);
  if (tag_end > size) return false;  // a tag that claims more than the file holds
  switch (kind) {
    case ContainerKind::Mpeg:
      return frames_follow(stream, tag_end, false);
    case ContainerKind::Aac:
      return frames_follow(stream, tag_end, true) || starts_with_at(stream, tag_end, "ADIF");
    case ContainerKind::Wav:
      return starts_with_at(stream, 0, "RIFF") && starts_with_at(stream, 8, "WAVE");
    case ContainerKind::Aiff:
      return starts_with_at(stream, 0, "FORM") &&
             (starts_with_at(stream, 8, "AIFF") || starts_with_at(stream, 8, "AIFC"));
    case ContainerKind::Ape:
      return starts_with_at(stream, tag_end, "MAC ");
    case ContainerKind::WavPack:
      return starts_with_at(stream, tag_end, "wvpk");
    case ContainerKind::Musepack:
      return starts_with_at(stream, tag_end, "MPCK") || starts_with_at(stream, tag_end, "MP+") ||
             has_musepack_sv4_to_sv6_header(stream);
    case ContainerKind::Flac:
    case ContainerKind::Mp4:
    case ContainerKind::OggVorbis:
    case ContainerKind::OggOpus:
    case ContainerKind::OggSpeex:
      return true;
  }
  return false;
}

}  // namespace

bool content_matches(ContainerKind kind, TagLib::IOStream& stream) {
  // TagLib's RIFF parser starts at the stream's current position, so the sniff must leave
  // the position where it found it.
  const long position = stream.tell();
  const bool matches = sniff_content(kind, stream);
  stream.seek(position, TagLib::IOStream::Beginning);
  return matches;
}

namespace {

std::unique_ptr<TagLib::File> construct(ContainerKind kind, TagLib::IOStream* stream, bool read_properties) {
  constexpr auto style = TagLib::AudioProperties::Average;
  switch (kind) {
    case ContainerKind::Aac:
    case ContainerKind::Mpeg:
      return std::make_unique<TagLib::MPEG::File>(stream, TagLib::ID3v2::FrameFactory::instance(),
                                                  read_properties, style);
    case ContainerKind::Aiff:
      return std::make_unique<TagLib::RIFF::AIFF::File>(stream, read_properties, style);
    case ContainerKind::Ape:
      return std::make_unique<TagLib::APE::File>(stream, read_properties, style);
    case ContainerKind::Flac:
      return std::make_unique<TagLib::FLAC::File>(stream, TagLib::ID3v2::FrameFactory::instance(),
                                                  read_properties, style);
    case ContainerKind::Mp4:
      return std::make_unique<TagLib::MP4::File>(stream, read_properties, style);
    case ContainerKind::Musepack:
      return std::make_unique<TagLib::MPC::File>(stream, read_properties, style);
    case ContainerKind::OggVorbis:
      return std::make_unique<TagLib::Ogg::Vorbis::File>(stream, read_properties, style);
    case ContainerKind::OggOpus:
      return std::make_unique<TagLib::Ogg::Opus::File>(stream, read_properties, style);
    case ContainerKind::OggSpeex:
      return std::make_unique<TagLib::Ogg::Speex::File>(stream, read_properties, style);
    case ContainerKind::Wav:
      return std::make_unique<TagLib::RIFF::WAV::File>(stream, read_properties, style);
    case ContainerKind::WavPack:
      return std::make_unique<TagLib::WavPack::File>(stream, read_properties, style);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<TagLib::File> open_tag_file(ContainerKind kind, TagLib::IOStream* stream, bool read_properties) {
  // Some classes (RIFF) start parsing at the stream's current position.
  stream->seek(0, TagLib::IOStream::Beginning);
  auto* budget = dynamic_cast<BudgetStream*>(stream);
  if (budget == nullptr) return construct(kind, stream, read_properties);
  // TagLib's constructors allocate their private data with a plain new before they read, so a
  // throw out of one leaks it: the budget ends the stream instead, and the half-read file is
  // discarded here.
  const TripAction previous = budget->set_trip_action(TripAction::EndOfFile);
  std::unique_ptr<TagLib::File> file;
  try {
    file = construct(kind, stream, read_properties);
  } catch (...) {
    budget->set_trip_action(previous);
    throw;
  }
  budget->set_trip_action(previous);
  if (!budget->tripped().empty()) return nullptr;
  return file;
}

}  // namespace vornelle
