#pragma once

#include <optional>
#include <string>

#include "tags/long_text_placeholders.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Puts the held values into the APE tag that TagLib saved at the end of the staged stream's
// window (`tail` hidden ID3v1 bytes after it), each where its placeholder item's value lies,
// and grows the items' sizes and the tag size in the header and the footer as TagLib's save of
// the values themselves would have written them. Records the view with the placeholders (in
// the window's offsets, the window hiding `head` bytes). Returns what went wrong; the staged
// stream is then not to be committed.
std::optional<std::string> splice_ape_long_texts(LongTextPlaceholders& texts, TransactionStream& staged, long head,
                                                 long tail);

}  // namespace vornelle
