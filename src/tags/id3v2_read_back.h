#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tags/tag_model.h"
#include "tags/transaction_stream.h"

namespace vornelle {

// Checks the texts of a staged version 2.4 ID3v2 tag at `offset` against the values a write
// set, from the staged bytes, without a TagLib parse of the whole tag: for each field the
// first frame that TagLib would read it from (the first frame of its ID; for the comment the
// first COMM without a description) must hold exactly the value. Small frames are parsed by
// TagLib's own frame classes, and so are long ones with frame flags or in another encoding; a
// long UTF-8 frame is compared byte for byte, a little at a time, so that a text of hundreds
// of megabytes is never held twice. A field without a frame reads as the empty text. Returns
// false on any mismatch and for a tag of another version, unsynchronised or with an extended
// header, which TagLib never writes. With a `picture`, one of the tag's attached pictures
// must also hold exactly its bytes.
bool id3v2_texts_read_back(TransactionStream& staged, long offset, const std::map<TagField, std::string_view>& fields,
                           const std::string* picture = nullptr);

}  // namespace vornelle
