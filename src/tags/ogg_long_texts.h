#pragma once

#include <optional>
#include <string>

#include <taglib/tiostream.h>

#include "tags/long_text_placeholders.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Puts the held values into the comment packet that TagLib saved into the staged Ogg stream
// (Vorbis, Opus or Speex) over `original`. TagLib replaced the pages holding that packet by
// pages of its own pagination and renumbered the pages after them; this lays the packet, with
// the values' bytes borrowed, out on pages as TagLib's save of the values themselves would
// have, and renumbers the following pages once more by the change in page count (sequence
// number and checksum, 8 bytes a page; the audio is not copied). Records where the values lie
// and the view that shows TagLib's pages with the placeholders again. Returns what went wrong;
// the staged stream is then not to be committed.
std::optional<std::string> splice_ogg_long_texts(LongTextPlaceholders& texts, TransactionStream& staged,
                                                 TagLib::IOStream& original);

}  // namespace vornelle
