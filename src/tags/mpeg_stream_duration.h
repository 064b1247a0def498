#pragma once

#include "tags/fd_stream.h"

namespace vornelle {

// Returns the running time of an MPEG audio stream that carries no frame count, estimated as
// the readers of such files do: the bytes from the first frame to the end of the file at the
// first frame's bitrate. The first frame is the first header, within 64 KiB after the
// leading ID3v2 tags, that a second header of the same stream follows. Returns 0 when no
// such frame is found or its bitrate is free-format.
double mpeg_bitrate_estimate_seconds(FdStream& stream);

}  // namespace vornelle
