#pragma once

#include "lib/method_result.h"

namespace vornelle {

// The `get_stream_url` method: returns the FFmpeg command that transcodes the file to MP3 or
// WAV on standard output, for the host to run. Starts no process.
MethodResult get_stream_url(const Json& params);

}  // namespace vornelle
