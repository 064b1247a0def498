#pragma once

#include <memory>
#include <vector>

#include <taglib/tiostream.h>

#include "tags/budget_stream.h"
#include "tags/container_kind.h"
#include "tags/spliced_stream.h"

namespace vornelle {

// How many of a picture's bytes a read that does not use them still shows: enough to tell
// the image kind from its signature, and never none, so a picture reads as present and
// non-empty exactly when it is.
constexpr long kStubPictureBytes = 16;

// What a read through a view of cut pictures does with the pictures it finds there.
enum class StubUse {
  // Nothing: only the rest of the tag counts, so the view reads no picture bytes it can avoid.
  TagsOnly,
  // Which pictures there are and how they start: the view also reads the picture bytes that
  // decide whether TagLib keeps a picture (the base64 text of an Ogg picture field), so that
  // it shows exactly the pictures TagLib finds in the file.
  Presence,
};

// Returns the splices that show every embedded picture of the file cut to its first
// kStubPictureBytes bytes, for the containers whose pictures are cut by splicing (FLAC
// picture blocks, the ID3v2 APIC frames at the start of MPEG, ADTS and FLAC files, the
// picture fields of Ogg Vorbis, Opus and Speex comment headers, the "Cover Art" items of APE
// tags at the end of Monkey's Audio, WavPack, Musepack, MPEG and ADTS files, the APIC
// frames of the ID3v2 chunk of WAV and AIFF files); every other
// byte TagLib reads stays as it is, so it parses the same tag from the view. Empty when
// there is nothing to cut or the structure is not one this can follow exactly (then the
// file is read as it is). Reads only headers, with small reads, but for what `use` needs.
std::vector<Splice> picture_stub_splices(ContainerKind kind, TagLib::IOStream& stream,
                                         StubUse use = StubUse::TagsOnly);

// A read-only view of `stream` (which must outlive it) in which TagLib finds the file's
// embedded pictures cut to their first kStubPictureBytes bytes and reads nothing more of
// them, and everything else as it is: the MP4 covr view, or a SplicedStream. Nothing when
// the container's pictures cannot be cut or the file holds none to cut.
std::unique_ptr<TagLib::IOStream> picture_stub_view(ContainerKind kind, TagLib::IOStream& stream,
                                                    StubUse use = StubUse::TagsOnly);

// picture_stub_view of `budget`, whose trip ends the stream while the view is made instead of
// throwing (the walk then finds too few bytes and cuts nothing); the caller looks at
// budget.tripped() afterwards.
std::unique_ptr<TagLib::IOStream> picture_stub_view_within(ContainerKind kind, BudgetStream& budget,
                                                           StubUse use = StubUse::TagsOnly);

}  // namespace vornelle
