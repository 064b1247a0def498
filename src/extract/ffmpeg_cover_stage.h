#pragma once

#include <chrono>
#include <string>

#include "lib/method_result.h"

namespace vornelle {

// The FFmpeg cover copy takes well under a second even from a 20-hour book (see the README);
// the limit only stops one that hangs.
inline constexpr std::chrono::steady_clock::duration kCoverCopyTimeLimit = std::chrono::seconds(60);

// Looks in the ffprobe report's "streams" for a picture (an attached picture, or a PNG or
// MJPEG video stream); when one is there, reports an existing cover file of the audio file's
// directory as "cover_url", or else has FFmpeg copy the input's first video stream into a
// new "cover.<ext>" there (its first frame only). FFmpeg writes into a draft that becomes the cover only when FFmpeg
// exits with status 0 within `time_limit` (else it is killed) and leaves a non-empty file;
// a cover published meanwhile by another caller is reported instead. FFmpeg's standard input
// is /dev/null; it writes to the host's standard output and error. Silent.
void run_ffmpeg_cover_stage(const Json& report, const std::string& ffmpeg_path, const std::string& file_path,
                            Json& record, std::chrono::steady_clock::duration time_limit = kCoverCopyTimeLimit);

}  // namespace vornelle
