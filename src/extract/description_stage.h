#pragma once

#include "lib/method_result.h"

namespace vornelle {

// The description stage of extract_metadata: turns the record's `description` string into
// plain text (kept raw when it is blank or cleans down to nothing), then sets `album_artist`
// from the first author credit line and `narrator` from the first narrator credit line of
// the cleaned text; the narrator also becomes `artist` when the record's artist, trimmed, is
// empty or equal to it. Never fails; leaves the record alone without a string description.
void clean_description(Json& record);

}  // namespace vornelle
