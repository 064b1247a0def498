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
};

// One change to staged content: `removed` bytes at `offset` replaced by `bytes`. A list of
// them is applied in order, each offset counted in the content the earlier ones left.
struct StagedEdit {
  long offset = 0;
  long removed = 0;
  std::string bytes;
};

// Reads up to `length` bytes of the staged content at `offset`.
using StagedReader = std::function<std::string(long offset, long length)>;

// The edits that grow the container's padding by `extra` bytes (8 or more) without changing
// what any reader finds in the file, or nullopt when the content has no place for them.
// `length` is the staged content's length.
std::optional<std::vector<StagedEdit>> grow_front_padding(FrontPadding kind, const StagedReader& read, long length,
                                                          long extra);

}  // namespace vornelle
