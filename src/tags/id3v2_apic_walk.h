#pragma once

#include <optional>
#include <vector>

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

namespace vornelle {

// A 2.4 frame larger than this makes TagLib check whether its size was written as a plain
// integer; a frame kept at or below it is never read otherwise.
inline constexpr long kId3v2LargestUncheckedFrame = 127;
inline constexpr long kId3v2Header = 10;

// An APIC frame's image, as TagLib's picture frame parser finds it.
struct Id3v2ApicImage {
  long frame = 0;   // where the frame header starts
  long size = 0;    // the frame's size field: its body's length
  long image = 0;   // where the image starts
  long image_length = 0;
};

// The APIC images of the ID3v2 tag at the stream's start.
struct Id3v2ApicImages {
  int version = 4;
  long tag_size = 0;  // the header's size field
  std::vector<Id3v2ApicImage> images;
};

// The APIC images of a version 2.3 or 2.4 tag at the stream's start without tag-level
// unsynchronisation, extended header or footer, walking its frames exactly as TagLib's parser
// does (including its reading of 2.4 sizes written as plain integers). The walk stops at the
// first frame it cannot follow. Nullopt for any other tag, and for a tag with a frame that is
// compressed, encrypted, grouped or unsynchronised or has a data length indicator: TagLib may
// take such a frame's data from past its size.
std::optional<Id3v2ApicImages> id3v2_apic_images(TagLib::IOStream& stream);

// A 28-bit value as the four bytes of 7 bits that ID3v2 sizes are written in.
TagLib::ByteVector id3v2_syncsafe_bytes(long value);

// A frame size field of `version` holding `size`: syncsafe for 2.4, a plain integer for 2.3.
TagLib::ByteVector id3v2_frame_size_bytes(int version, long size);

}  // namespace vornelle
