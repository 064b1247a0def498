#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/method_result.h"
#include "tags/tag_model.h"

namespace vornelle {

// The largest cover file embed_cover reads: an ID3v2 tag's size field holds 28 bits, and no
// other tag kind this plugin writes can carry a larger picture that its reads admit again
// (one read of a picture, atom, block or tag is limited to 256 MiB).
inline constexpr uint64_t kMaxCoverBytes = (uint64_t{1} << 28) - 1;

// The cover step of write_metadata: reads the picture named by `cover_value` (cut at
// "#referer="), converts it to JPEG where the container needs that or it is WebP, and puts
// it into the model's target tag as the one front cover, logging every step. A missing
// cover file is logged and leaves the pictures as they were. Returns an error message only
// when the file exists but cannot be opened or read; a path holding a NUL, a file that is not
// regular (a directory, FIFO or device) or one larger than kMaxCoverBytes counts as one that
// cannot be read, and is refused before any byte of it is read. Then the tag is unchanged.
std::optional<ErrorMessage> embed_cover(TagModel& model, const std::string& cover_value, const std::string& file_path);

// Returns the MIME type the picture's first bytes show, or nothing when they show none
// (fewer than 8 bytes never do).
std::optional<std::string> detect_picture_mime(std::string_view data);

// Returns the MIME type that a picture extension declares ("image/" and the extension for
// those without a name of their own).
std::string declared_picture_mime(std::string_view lower_extension);

}  // namespace vornelle
