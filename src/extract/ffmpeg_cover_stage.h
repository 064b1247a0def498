#pragma once

#include <string>

#include "lib/method_result.h"

namespace vornelle {

// Looks in the ffprobe report's "streams" for a picture (an attached picture, or a PNG or
// MJPEG video stream); when one is there, reports an existing cover file of the audio file's
// directory as "cover_url", or else has FFmpeg copy the input's first video stream into a
// new "cover.<ext>" there. FFmpeg writes into a temporary file that becomes the cover only
// when FFmpeg exits with status 0 and leaves a non-empty file; otherwise the temporary file
// is removed and nothing is stored. FFmpeg inherits the host's standard streams. Silent.
void run_ffmpeg_cover_stage(const Json& report, const std::string& ffmpeg_path, const std::string& file_path,
                            Json& record);

}  // namespace vornelle
