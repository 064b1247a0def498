#pragma once

#include <taglib/tiostream.h>

#include "tags/fd_stream.h"

namespace vornelle {

// Durations read from a container's own header where TagLib reads none, each 0 when the
// header is absent or tells nothing.

// AIFF/AIFC: sample frames over the rate of the COMM chunk. TagLib gives no length for a
// file without sound data or whose chunk list runs past the end of the file.
double aiff_comm_seconds(FdStream& stream);

// True when the stream (after an optional ID3v2 tag) starts with a Musepack SV4, SV5 or SV6
// header, which has no magic: a version field of 4 to 6 and a frame count.
bool has_musepack_sv4_to_sv6_header(TagLib::IOStream& stream);

// Musepack SV4 to SV6: 1152 samples per frame at 44.1 kHz, less the decoder's delay of 576
// samples; SV4 and SV5 count one frame that holds no audio.
double musepack_sv4_to_sv6_seconds(FdStream& stream);

// ADIF AAC: the bytes after the header (program configurations included) at the header's
// bitrate. ADIF frames carry no lengths, so nothing better is known without decoding.
double adif_seconds(FdStream& stream);

}  // namespace vornelle
