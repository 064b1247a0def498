#pragma once

#include "lib/method_result.h"

namespace vornelle {

// The `extract_metadata` method: builds the result record of an audio file from its tags,
// ffprobe, cover files and description. Fails only for a missing file_path.
MethodResult extract_metadata(const Json& params);

}  // namespace vornelle
