#include "tags/open_tag_file.h"

#include <algorithm>
#include <cstdint>

#include "tags/budget_stream.h"
#include "tags/mpeg_frame_header.h"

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
#include "tags/stream_read.h"

namespace vornelle {
namespace {

// How far past its tags an MPEG or ADTS stream's first frame may start. Writers leave
// padding or junk there (2 KiB seen); FFmpeg searches 64 KiB, mutagen 1 MiB.
constexpr long kJunkLimit = 1L << 20;
// ID3v2 tags stacked in front of the audio that the sniff skips.
constexpr int kMaxStackedTags = 64;

uint8_t byte(const TagLib::ByteVector& v, unsigned int i) { return static_cast<uint8_t>(v[i]); }

// Length of the MPEG audio frame whose header starts at `h`, 0 for an invalid header and -1
// for a valid free-format header (whose length cannot be told from the header).
long mpeg_frame_length(const uint8_t* h) { return parse_mpeg_frame_header(h).length; }

// Length of the ADTS frame whose header starts at `h`, or 0 for an invalid header.
long adts_frame_length(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0;  // sync, layer 00
  if (((h[2] >> 2) & 0xF) >= 13) return 0;              // sampling frequency index
  const long length = ((h[3] & 3L) << 11) | (static_cast<long>(h[4]) << 3) | (h[5] >> 5);
  return length >= 7 ? length : 0;
}

// Whether the header at `h` begins a frame of the same stream as the one at `first`: TagLib
// and FFmpeg take two frames that agree on version, layer and sample rate as audio.
bool same_stream(const uint8_t* first, const uint8_t* next, bool adts) {
  if (adts) return adts_frame_length(next) != 0 && ((first[2] >> 2) & 0xF) == ((next[2] >> 2) & 0xF);
  return mpeg_frame_length(next) != 0 && (next[1] & 0xFE) == (first[1] & 0xFE) &&
         (next[2] & 0x0C) == (first[2] & 0x0C);
}

// Finds, within `limit` bytes of `start`, a frame header whose successor (when the file holds
// one) is a frame header of the same stream. Junk, padding and false syncs before the audio
// are skipped, as TagLib and FFmpeg skip them.
bool frames_follow(TagLib::IOStream& stream, long start, long limit, bool adts) {
  const long size = stream.length();
  const long header_size = adts ? 7 : 4;
  // Nearly always the frame sits right at `start`, so the first piece is small.
  long piece = 1024;
  for (long base = start; base < size && base - start <= limit; base += piece, piece = std::min(piece * 4, 256L << 10)) {
    const TagLib::ByteVector window = read_at(stream, base, static_cast<unsigned long>(piece + header_size));
    const auto* w = reinterpret_cast<const uint8_t*>(window.data());
    const long usable = std::min<long>(piece, static_cast<long>(window.size()) - header_size + 1);
    for (long i = 0; i < usable && base + i - start <= limit; ++i) {
      if (w[i] != 0xFF) continue;
      const long length = adts ? adts_frame_length(w + i) : mpeg_frame_length(w + i);
      if (length == 0) continue;
      if (length < 0) return true;
      const long next = base + i + length;
      if (next + header_size > size) return true;
      const TagLib::ByteVector h = read_at(stream, next, static_cast<unsigned long>(header_size));
      if (h.size() < static_cast<unsigned int>(header_size)) continue;
      if (same_stream(w + i, reinterpret_cast<const uint8_t*>(h.data()), adts)) return true;
    }
    if (static_cast<long>(window.size()) < piece + header_size) break;
  }
  return false;
}

bool starts_with_at(TagLib::IOStream& stream, long offset, const char* magic) {
  const TagLib::ByteVector m(magic);
  return read_at(stream, offset, m.size()) == m;
}


// ID3v2 size at `offset` (header, frames, padding and footer), or 0 when no tag starts there.
long id3v2_size_at(TagLib::IOStream& stream, long offset) {
  const TagLib::ByteVector header = read_at(stream, offset, 10);
  if (header.size() < 10 || !header.startsWith("ID3")) return 0;
  long size = 0;
  for (unsigned int i = 6; i < 10; ++i) {
    if (byte(header, i) & 0x80) return 0;
    size = (size << 7) | byte(header, i);
  }
  const bool footer = (byte(header, 5) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

// Whether the bytes at `offset` begin a container of a kind other than MPEG or ADTS audio:
// saving such a file as MPEG would damage it.
bool other_container_at(TagLib::IOStream& stream, long offset) {
  const TagLib::ByteVector head = read_at(stream, offset, 12);
  for (const char* magic : {"fLaC", "OggS", "RIFF", "RF64", "FORM", "MAC ", "wvpk", "MPCK", "MP+", "ADIF"}) {
    if (head.startsWith(magic)) return true;
  }
  return head.size() >= 8 && head.mid(4, 4) == "ftyp";
}

// Where the ID3v2 tags stacked at the start end.
long stacked_tags_end(TagLib::IOStream& stream) {
  long end = 0;
  for (int i = 0; i < kMaxStackedTags && end < stream.length(); ++i) {
    const long tag = id3v2_size_at(stream, end);
    if (tag == 0) break;
    end += tag;
  }
  return end;
}

// MPEG or ADTS audio: frames within kJunkLimit bytes after the stacked ID3v2 tags at the
// start; or, with no frames at all, a file that starts with a tag (a download cut after its
// tag) and holds no other container after it.
MpegSniff mpeg_content(TagLib::IOStream& stream, bool adts) {
  const long audio_start = stacked_tags_end(stream);
  if (audio_start >= stream.length()) return {audio_start > 0, false};  // only a tag, perhaps cut short
  if (other_container_at(stream, audio_start)) return {false, false};
  if (frames_follow(stream, audio_start, kJunkLimit, adts)) return {true, true};
  return {audio_start > 0, false};
}

// Musepack stream versions 4 to 6 have no magic: a header word whose version field says so.
bool old_musepack_at(TagLib::IOStream& stream, long offset) {
  const TagLib::ByteVector h = read_at(stream, offset, 4);
  if (h.size() < 4) return false;
  const uint32_t word = h.toUInt(0, false);
  const uint32_t version = (word >> 11) & 0x3FF;
  return version >= 4 && version <= 6;
}

bool sniff_content(ContainerKind kind, TagLib::IOStream& stream) {
  switch (kind) {
    case ContainerKind::Mpeg:
      return mpeg_content(stream, false).matches;
    case ContainerKind::Aac:
      return starts_with_at(stream, leading_id3v2_size(stream), "ADIF") || mpeg_content(stream, true).matches;
    default:
      break;
  }
  const long size = stream.length();
  const long tag_end = leading_id3v2_size(stream);
  if (tag_end > size) return false;  // a tag that claims more than the file holds
  switch (kind) {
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
             old_musepack_at(stream, tag_end);
    case ContainerKind::Aac:
    case ContainerKind::Mpeg:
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

long leading_id3v2_size(TagLib::IOStream& stream) { return id3v2_size_at(stream, 0); }

bool mpeg_frames_follow_tags(TagLib::IOStream& stream, bool adts) {
  const long position = stream.tell();
  const long audio_start = stacked_tags_end(stream);
  const bool follow = audio_start < stream.length() && frames_follow(stream, audio_start, kJunkLimit, adts);
  stream.seek(position, TagLib::IOStream::Beginning);
  return follow;
}

MpegSniff sniff_mpeg(TagLib::IOStream& stream, bool adts) {
  const long position = stream.tell();
  const MpegSniff sniff = mpeg_content(stream, adts);
  stream.seek(position, TagLib::IOStream::Beginning);
  return sniff;
}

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
  return open_tag_file(kind, stream, dynamic_cast<BudgetStream*>(stream), read_properties);
}

std::unique_ptr<TagLib::File> open_tag_file(ContainerKind kind, TagLib::IOStream* stream, BudgetStream* budget,
                                            bool read_properties) {
  // Some classes (RIFF) start parsing at the stream's current position.
  stream->seek(0, TagLib::IOStream::Beginning);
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
