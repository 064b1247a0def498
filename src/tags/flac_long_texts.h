#pragma once

#include <optional>
#include <string>

#include "tags/long_text_placeholders.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Puts the held values into the Vorbis comment block that TagLib saved into the staged FLAC
// stream at `head` (hidden ID3v2 tag bytes before it), through a window that was
// `length_before` bytes long when TagLib saved and is `length_after` bytes now. Fixes the
// field and block lengths and grows or shrinks the padding block as TagLib's save of the values
// themselves would have, and records the view with the placeholders (in the window's offsets).
// Returns what went wrong, such as a block past the 16 MiB a FLAC block can hold, which TagLib
// would write as a damaged file; the staged stream is then not to be committed.
std::optional<std::string> splice_flac_long_texts(LongTextPlaceholders& texts, TransactionStream& staged, long head,
                                                  long length_before, long length_after);

}  // namespace vornelle
