#pragma once

#include <optional>
#include <string>

#include "tags/fd_stream.h"
#include "tags/tag_reader.h"

namespace vornelle {

// Reads the five texts of the ID3v2 tag at `offset` straight from its bytes, frame by frame,
// keeping every frame that parses where TagLib 1.13 gives up on the whole tag or on a text:
// frames after a size-0 or misnamed frame (skipped, as mutagen skips them), frames behind a
// version 2.3 extended header, UTF-16 texts without a byte-order mark. Like TagLib it stops at
// a frame whose size runs past the tag. Texts are the first value of TIT2, TPE1, TALB, TCON (version 2.2: TT2,
// TP1, TAL, TCO) and the first COMM without a description, as stored (genre references are
// not resolved). Reads at most the tag's declared size. Returns nothing when no tag starts at
// `offset`.
std::optional<TagTexts> read_raw_id3v2_texts(FdStream& stream, long offset);

// Decodes the text of an ID3v2 text field: `encoding` is the frame's encoding byte and
// `bytes` the field's bytes without terminator. UTF-16 without a byte-order mark takes the
// byte order that makes the text look most like text. Returns UTF-8.
std::string decode_id3v2_text(int encoding, const std::string& bytes);

// Resolves an ID3v1 genre reference as ID3v2 genres store them ("(17)", "17", "(17)Rock",
// "(RX)", "(CR)") to the genre's name; anything else, numbers outside the standard list
// included, comes back as given.
std::string resolve_genre_reference(const std::string& genre);

}  // namespace vornelle
