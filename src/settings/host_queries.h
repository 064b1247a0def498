#pragma once

#include "lib/method_result.h"

namespace vornelle {

// Stores "plugin_path" (when it is a string) as the plugin directory; never fails.
MethodResult initialize(const Json& params);

// Stores "ffmpeg_path" (when it is a string) as the FFmpeg path; never fails.
MethodResult configure(const Json& params);

// Answers from the file name's extension alone whether the plugin handles the file; never
// opens it.
MethodResult detect(const Json& params);

// Returns the fixed read size of one mebibyte.
MethodResult get_metadata_read_size(const Json& params);

// Returns the fixed plan that describes every file as one plain segment.
MethodResult get_decryption_plan(const Json& params);

}  // namespace vornelle
