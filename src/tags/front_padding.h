#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornelle {

// Where a container keeps room that every reader skips, so that a tag grown at the front can
// take a few more bytes of it and the audio behind starts on a block boundary.
enum class FrontPadding {
  None,
  Flac,  // the PADDING metadata block
  Mp4,   // a "free" atom right after moov, with the chunk offsets moved to match
  Mpeg,  // an empty ID3v2 tag right after the first, before the first frame
};

// The fewest bytes the container's padding can grow by: the header the room needs.
long smallest_front_padding(FrontPadding kind);

// One change to staged content: `removed` bytes at `offset` replaced by `bytes`. A list of
// them is applied in order, each offset counted in the content the earlier ones left.
struct StagedEdit {
  long offset = 0;
  long removed = 0;
  std::string bytes;
};

// Reads up to `length` bytes of the staged content at `offset`.
using StagedReader = std::function<std::string(long offset, long length)>;

// The edits that grow the container's padding by `extra` bytes (smallest_front_padding or
// more) without changing what any reader finds in the file, or nullopt when the content has no
// place for them. `length` is the staged content's length. MPEG: TagLib, mutagen and FFmpeg
// all skip an empty ID3v2 tag stacked on the first and read the same audio after it (and
// FFmpeg then still finds the Xing or Info frame, which it misses behind bare zeros), so the
// room is such a tag, added only where the first tag is followed by a frame or by another tag.
std::optional<std::vector<StagedEdit>> grow_front_padding(FrontPadding kind, const StagedReader& read, long length,
                                                          long extra);

// The bytes of the room that `original` holds at the front and that TagLib's save drops,
// 0 when there is none. MPEG: the ID3v2 tags stacked right after the first, which TagLib
// reads as room of the first and replaces by its fixed padding, so that the audio moves back
// by their size unless they are put back.
long dropped_front_room(FrontPadding kind, const StagedReader& original, long length);

}  // namespace vornelle
