#pragma once

#include "lib/method_result.h"

namespace vornelle {

// The `write_metadata` method: stores title, artist, album, genre, description and a cover
// in the audio file's tag. The file is either updated as asked or left exactly as it was.
MethodResult write_metadata(const Json& params);

}  // namespace vornelle
