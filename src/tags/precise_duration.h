#pragma once

#include <taglib/tfile.h>

#include "tags/container_kind.h"
#include "tags/fd_stream.h"

namespace vornelle {

// True for the kinds whose duration is measured without TagLib's audio properties, so their
// files may be opened without them: MP4, ADTS and the Ogg family.
bool measures_own_duration(ContainerKind kind);

// Returns the running time in seconds of a file that TagLib opened as `kind` (with audio
// properties unless measures_own_duration(kind)) over `stream`, as precise as the container
// tells: sample frames over the rate where the container counts them, the Xing frame count
// for MP3 (else the bytes at the first frame's bitrate), Ogg granule positions from the
// stream's start, the first sound track's media header for MP4, an own ADTS frame count for
// AAC (else the ADIF bitrate), and the header's own fields for Musepack SV4 to SV6 and AIFF
// files TagLib gives no length for. Falls back to TagLib's milliseconds where nothing more
// precise exists; returns 0 when the duration cannot be told.
double precise_duration_seconds(ContainerKind kind, TagLib::File& file, FdStream& stream);

// Returns the running time of a raw ADTS stream (after an optional leading ID3v2 tag) by
// counting its frames, or 0 when no ADTS frame starts within 1024 bytes of the tag's end.
double adts_duration_seconds(FdStream& stream);

// Returns the duration of the first sound track of an MP4 file from its media header
// (duration / timescale, edit lists ignored), or 0 when there is none.
double mp4_sound_track_seconds(FdStream& stream);

}  // namespace vornelle
