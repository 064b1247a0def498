/*
 * Checks a leading ID3v2 tag, finds the marker behind it, then hops from one metadata block header
 * to the next. Block bodies are skipped by their length, except the first Vorbis comment, which is
 * handed to its own check. A returned string is the reason for rejection; a walk that merely stops
 * early returns nothing.
 */
#include "tags/guard/flac_check.h"

#include "tags/guard/id3v2_check.h"
#include "tags/guard/limits.h"
#include "tags/guard/scan.h"
#include "tags/guard/vorbis_comment_check.h"

namespace vornelle::guard {
namespace {

constexpr uint8_t kStreamInfo = 0;
constexpr uint8_t kPadding = 1;
constexpr uint8_t kSeekTable = 3;
constexpr uint8_t kVorbisComment = 4;

}  // namespace

std::optional<std::string> check_flac(StreamReader& reader) {
  if (auto reason = check_id3v2_tag(reader, 0)) return reason;
  const uint64_t audio_start = id3v2_tag_end(reader, 0);
  const std::optional<uint64_t> marker = find_pattern(reader, "fLaC", audio_start);
  if (!marker) {
    // TagLib would search on through the whole file.
    if (reader.length() > audio_start + kMaxMarkerDistance) return "no fLaC marker within 1 MiB of the start";
    return std::nullopt;
  }
  uint64_t pos = *marker + 4;
  uint64_t blocks = 0;
  bool comment_seen = false;
  for (;;) {
    const std::string header = reader.read(pos, 4);
    if (header.size() != 4) break;
    const uint8_t type = static_cast<uint8_t>(header[0]) & 0x7F;
    const bool last = static_cast<uint8_t>(header[0]) & 0x80;
    // The mask drops the flag and type byte: 84 00 01 00 is a last block of type 4 with 256 bytes.
    const uint64_t length = be32(header) & 0xFFFFFF;
    // Where TagLib gives up on the metadata, the walk ends too.
    if (blocks == 0 && type != kStreamInfo) break;
    if (length == 0 && type != kPadding && type != kSeekTable) break;
    if (pos + 4 + length > reader.length()) break;
    if (++blocks > kMaxFlacBlocks) return "FLAC file holds more than 10000 metadata blocks";
    if (type == kVorbisComment && !comment_seen) {
      comment_seen = true;  // TagLib reads only the first one
      if (auto reason = check_vorbis_comment(ByteView::of_stream(reader, pos + 4, length))) return reason;
    }
    pos += 4 + length;
    // Tested only after the block was counted and checked, so a comment in the last block is still
    // examined.
    if (last) break;
  }
  return std::nullopt;
}

}  // namespace vornelle::guard
