/*
 * Picks the structural check that fits a container kind, runs it over the stream and passes on its
 * reason for refusal, if there is one. An exception during the check becomes a reason too, so a
 * check that could not finish counts as a refusal.
 */
#include "tags/input_guard.h"

#include <exception>

#include "tags/guard/byte_view.h"
#include "tags/guard/chunk_check.h"
#include "tags/guard/flac_check.h"
#include "tags/guard/mp4_check.h"
#include "tags/guard/mpeg_check.h"
#include "tags/guard/musepack_check.h"
#include "tags/guard/ogg_check.h"
#include "tags/guard/wavpack_check.h"

namespace vornelle {
namespace {

std::optional<std::string> check(ContainerKind kind, guard::StreamReader& reader) {
  using namespace std::string_view_literals;
  switch (kind) {
    case ContainerKind::Aac:
    case ContainerKind::Mpeg:
      return guard::check_mpeg(reader);
    case ContainerKind::Wav:
      // WAV and AIFF share one chunk check; the flag is all that differs between the two calls.
      return guard::check_chunks(reader, false);
    case ContainerKind::Aiff:
      return guard::check_chunks(reader, true);
    case ContainerKind::Flac:
      return guard::check_flac(reader);
    case ContainerKind::OggVorbis:
      // A Vorbis comment packet opens with type byte 3 and "vorbis", an Opus one with "OpusTags".
      return guard::check_ogg(reader, "\x03vorbis"sv);
    case ContainerKind::OggOpus:
      return guard::check_ogg(reader, "OpusTags"sv);
    case ContainerKind::OggSpeex:
      return guard::check_ogg(reader, ""sv);
    case ContainerKind::Mp4:
      return guard::check_mp4_atoms(reader);
    case ContainerKind::Musepack:
      return guard::check_musepack(reader);
    case ContainerKind::WavPack:
      return guard::check_wavpack(reader);
    case ContainerKind::Ape:
      return std::nullopt;  // TagLib reads only the ID3v2 header and the APE tag's bounded items
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> refuse_hostile_input(ContainerKind kind, TagLib::IOStream& stream) {
  std::optional<std::string> reason;
  try {
    // Built inside the try, so that a reader that fails on construction is also reported as a
    // reason.
    guard::StreamReader reader(stream);
    reason = check(kind, reader);
  } catch (const std::exception& e) {
    reason = std::string("pre-check failed: ") + e.what();
  } catch (...) {
    reason = "pre-check failed";
  }
  // The rewind has its own try: a seek that throws must neither escape nor replace the reason
  // already found.
  try {
    stream.seek(0, TagLib::IOStream::Beginning);
  } catch (...) {
  }
  return reason;
}

}  // namespace vornelle
