#pragma once

#include <memory>

#include <taglib/tfile.h>
#include <taglib/tiostream.h>

#include "tags/container_kind.h"

namespace vornelle {

class BudgetStream;

// Constructs the TagLib class of the container kind over `stream` (which must outlive the
// returned file), in TagLib's lenient mode with average property accuracy. Never guesses
// the kind from the content. Over a BudgetStream, a budget that runs out during the
// construction gives nothing (and no exception), and leaks nothing.
std::unique_ptr<TagLib::File> open_tag_file(ContainerKind kind, TagLib::IOStream* stream, bool read_properties);

// The same over a stream that reads through `budget` (a view of it), which is then treated as
// the stream itself is when it is a BudgetStream; `budget` may be null.
std::unique_ptr<TagLib::File> open_tag_file(ContainerKind kind, TagLib::IOStream* stream, BudgetStream* budget,
                                            bool read_properties);

// Returns true when the stream's bytes look like the container kind. TagLib's own validity
// flag says nothing for MPEG, AAC, WAV, AIFF, APE, WavPack and Musepack, so those are sniffed
// here. MPEG and ADTS: two agreeing frames within 1 MiB after the ID3v2 tags in front (junk
// and padding skipped), or a tag with no frames after it (a download cut short) and no other
// container's signature either. FLAC, MP4 and Ogg content is checked by TagLib itself and
// always passes here. Leaves the stream position where it was.
bool content_matches(ContainerKind kind, TagLib::IOStream& stream);

// Whether MPEG or ADTS frames follow the tags at the start, as content_matches looks for them.
// When none do, there is no audio to measure, and TagLib's own search for a first frame would
// read on to the end of the file. Leaves the stream position where it was.
bool mpeg_frames_follow_tags(TagLib::IOStream& stream, bool adts);

// content_matches for MPEG and ADTS, and mpeg_frames_follow_tags, from one search.
struct MpegSniff {
  bool matches = false;
  bool frames_follow = false;
};
MpegSniff sniff_mpeg(TagLib::IOStream& stream, bool adts);

// Returns the size in bytes of an ID3v2 tag at the start of the stream (header, frames,
// padding and footer), or 0 when there is none.
long leading_id3v2_size(TagLib::IOStream& stream);

}  // namespace vornelle
