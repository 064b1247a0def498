#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/method_result.h"
#include "tags/tag_reader.h"

namespace vornelle {

// Returns the cover file extension for a picture: from its MIME text compared without regard
// to case ("image/png" png, "image/jpeg" and "image/jpg" jpg, "image/tiff" tiff, "image/bmp"
// bmp, "image/gif" gif, anything else jpg); when the tag stores no MIME text, from the image's
// leading bytes (PNG, JPEG, TIFF, BMP and GIF signatures; anything else jpg).
std::string cover_extension(const TagPicture& picture);

// The cover tag stage: given the first picture of the file's primary tag (nothing when the
// read failed or the tag holds none), reports an existing "cover.<ext>" beside the file or
// writes the picture there, and stores that path under "cover_url". A picture without bytes
// counts as none. The picture is written to a draft that becomes the cover only once wholly
// written and synced, never replacing a cover that another caller published meanwhile (that
// one is reported then), so a failure leaves no cover file behind. Returns the cover-found
// flag: true exactly when "cover_url" was stored.
bool run_cover_tag_stage(std::string_view file_path, const std::optional<TagPicture>& first_picture, Json& record);

// The cover that already lies beside the file, as the cover tag stage reports it: the first
// existing "cover.<ext>" in the file's directory; nothing also when the path names no
// directory.
std::optional<std::string> cover_beside(std::string_view file_path);

// The cover tag stage with the cover beside the file looked up beforehand (cover_beside), so
// that the picture's bytes are needed only when `existing_cover` is empty: otherwise the
// picture only has to be there and hold bytes, and that cover is reported.
bool run_cover_tag_stage(std::string_view file_path, const std::optional<TagPicture>& first_picture,
                         const std::optional<std::string>& existing_cover, Json& record);

}  // namespace vornelle
