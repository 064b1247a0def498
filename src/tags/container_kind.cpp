/*
 * Maps a file name's extension to a container kind by a linear table scan, and that kind to the
 * tag kind read for it by a switch; neither step opens the file or keeps state.
 */
#include "tags/container_kind.h"

#include <array>
#include <utility>

namespace vornelle {

std::optional<ContainerKind> container_kind_for_extension(std::string_view ext) {
  // Matching is exact, so "MP3" finds nothing unless the caller lowers it first. The count must
  // equal the number of rows: a larger one would add default pairs, and an empty extension would
  // then match as Aac, the first enumerator.
  static constexpr std::array<std::pair<std::string_view, ContainerKind>, 26> kTable{{
      {"aac", ContainerKind::Aac},       {"aif", ContainerKind::Aiff},      {"aifc", ContainerKind::Aiff},
      {"aiff", ContainerKind::Aiff},     {"afc", ContainerKind::Aiff},      {"ape", ContainerKind::Ape},
      {"flac", ContainerKind::Flac},     {"mp1", ContainerKind::Mpeg},      {"mp2", ContainerKind::Mpeg},
      {"mp3", ContainerKind::Mpeg},      {"mp4", ContainerKind::Mp4},       {"m4a", ContainerKind::Mp4},
      {"m4b", ContainerKind::Mp4},       {"m4p", ContainerKind::Mp4},       {"m4r", ContainerKind::Mp4},
      {"m4v", ContainerKind::Mp4},       {"3gp", ContainerKind::Mp4},       {"mpc", ContainerKind::Musepack},
      {"mp+", ContainerKind::Musepack},  {"mpp", ContainerKind::Musepack},  {"ogg", ContainerKind::OggVorbis},
      {"opus", ContainerKind::OggOpus},  {"spx", ContainerKind::OggSpeex},  {"wav", ContainerKind::Wav},
      {"wave", ContainerKind::Wav},      {"wv", ContainerKind::WavPack},
  }};
  for (const auto& [candidate, kind] : kTable) {
    if (candidate == ext) return kind;
  }
  return std::nullopt;
}

TagKind primary_tag_kind(ContainerKind kind) {
  // With pictures left unread, FdStream chooses its Ogg page walk by this answer (VorbisComments,
  // Flac excepted), so regrouping a kind also changes how its file is fetched.
  switch (kind) {
    case ContainerKind::Ape:
    case ContainerKind::Musepack:
    case ContainerKind::WavPack:
      return TagKind::Ape;
    case ContainerKind::Flac:
    case ContainerKind::OggVorbis:
    case ContainerKind::OggOpus:
    case ContainerKind::OggSpeex:
      return TagKind::VorbisComments;
    case ContainerKind::Mp4:
      return TagKind::Mp4Ilst;
    case ContainerKind::Aac:
    case ContainerKind::Aiff:
    case ContainerKind::Mpeg:
    case ContainerKind::Wav:
      return TagKind::Id3v2;
  }
  return TagKind::Id3v2;
}

}  // namespace vornelle
