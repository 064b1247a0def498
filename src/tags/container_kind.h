#pragma once

#include <optional>
#include <string_view>

namespace vornelle {

// The audio container, chosen from the file name's extension alone.
enum class ContainerKind { Aac, Aiff, Ape, Flac, Mpeg, Mp4, Musepack, OggVorbis, OggOpus, OggSpeex, Wav, WavPack };

// The tag kinds the plugin reads and writes.
enum class TagKind { Id3v2, Ape, VorbisComments, Mp4Ilst };

// Returns the container kind for a lower-cased extension ("mp3", "m4b", ...), or nothing
// when the extension names none.
std::optional<ContainerKind> container_kind_for_extension(std::string_view lower_extension);

// Returns the tag kind whose texts extraction reads for a container kind.
TagKind primary_tag_kind(ContainerKind kind);

}  // namespace vornelle
