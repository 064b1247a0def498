#pragma once

#include <string>

#include "lib/method_result.h"

namespace vornelle {

// Runs ffprobe on the file when the record lacks a title or no cover was found, and fills
// duration, title, artist, album and description from its report; then, when covers are
// wanted and none was found, hands the report to the FFmpeg cover stage. Silent: every
// failure leaves the record as it was.
void run_probe_stage(const std::string& file_path, bool extract_cover, bool cover_found, Json& record);

}  // namespace vornelle
