#pragma once

#include "tags/fd_stream.h"

namespace vornelle {

enum class OggCodec { Vorbis, Opus, Speex };

// Returns the playing time of the logical stream that begins an Ogg file: from the stream's
// start position to the granule position of its last complete page, less the Opus pre-skip.
// The start position is the granule position of the first page that completes an audio
// packet less the samples of the audio packets completed on it, so a stream whose first
// page does not begin at granule 0 is not credited with audio it does not hold. A page cut
// off by the end of the file does not count. Returns 0 when the stream cannot be measured.
double ogg_stream_seconds(OggCodec codec, FdStream& stream);

}  // namespace vornelle
