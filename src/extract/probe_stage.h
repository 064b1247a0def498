#pragma once

#include <chrono>
#include <string>

#include "extract/ffmpeg_cover_stage.h"
#include "lib/method_result.h"

namespace vornelle {

// ffprobe reads a 20-hour book in well under a second (see the README); the limit only stops
// one that hangs.
inline constexpr std::chrono::steady_clock::duration kFfprobeTimeLimit = std::chrono::seconds(60);

// How long ffprobe and the FFmpeg cover copy may run before they are killed.
struct ChildTimeLimits {
  std::chrono::steady_clock::duration ffprobe = kFfprobeTimeLimit;
  std::chrono::steady_clock::duration cover_copy = kCoverCopyTimeLimit;
};

// Runs ffprobe on the file when the record lacks a title or no cover was found, and fills
// duration, title, artist, album and description from its report; then, when covers are
// wanted and none was found, hands the report to the FFmpeg cover stage. A path that names a
// FIFO, device or directory, or holds a NUL, is never handed to ffprobe. A tool that outlives
// its time limit is killed and counts as failed. Silent: every failure leaves the record as
// it was.
void run_probe_stage(const std::string& file_path, bool extract_cover, bool cover_found, Json& record,
                     const ChildTimeLimits& limits = {});

}  // namespace vornelle
