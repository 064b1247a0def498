#pragma once

#include <optional>
#include <string>

#include "tags/long_text_placeholders.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Puts the held values into the ID3 chunk that TagLib saved into the staged WAV (little-endian
// sizes) or AIFF (big-endian) file, each where the text of its placeholder's frame lies (a UTF-8
// text frame, or a comment without a description), and grows the frame's, the tag's, the
// chunk's and the file's sizes to match, as TagLib's save of the values themselves would have
// written them; the placeholders' parity keeps the chunk's pad byte right. Records the view
// with the placeholders (in the staged offsets). Returns what went wrong, such as a frame past
// the 256 MiB an ID3v2 size can tell; the staged stream is then not to be committed.
std::optional<std::string> splice_riff_long_texts(LongTextPlaceholders& texts, TransactionStream& staged, bool aiff);

}  // namespace vornelle
