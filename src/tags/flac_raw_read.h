#pragma once

#include <optional>

#include "tags/fd_stream.h"
#include "tags/tag_reader.h"

namespace vornelle {

// What the metadata blocks of a FLAC stream hold, read straight from their bytes.
struct FlacRawRead {
  double duration_seconds = 0.0;  // 0 when STREAMINFO does not tell or no audio frame follows
  bool has_comment = false;
  TagTexts texts;
  std::optional<TagPicture> first_picture;  // read only when asked for
};

// Reads the metadata blocks of a FLAC stream (after an optional ID3v2 tag) that TagLib 1.13
// refuses as a whole over one bad length: a PICTURE or VORBIS_COMMENT block whose length is
// shorter than its content is walked by its content's own lengths, as mutagen walks it. At
// most 10000 blocks, each read at most 16 MiB. Returns nothing when there is no "fLaC" or no
// usable STREAMINFO.
std::optional<FlacRawRead> read_flac_raw(FdStream& stream, bool with_pictures);

}  // namespace vornelle
