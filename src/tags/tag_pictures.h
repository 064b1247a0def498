#pragma once

#include <optional>

#include <taglib/apetag.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

#include "tags/tag_reader.h"

namespace vornelle {

// Each returns the first picture of one tag kind, whatever its picture type, or nothing when
// the tag holds none.

// The first APIC frame, with its MIME text as stored.
std::optional<TagPicture> first_id3v2_picture(const TagLib::ID3v2::Tag& tag);

// FLAC picture blocks first, then METADATA_BLOCK_PICTURE fields of the Vorbis comment.
std::optional<TagPicture> first_flac_picture(TagLib::FLAC::File& file);

// METADATA_BLOCK_PICTURE (and old COVERART) fields in field order.
std::optional<TagPicture> first_xiph_picture(TagLib::Ogg::XiphComment& tag);

// The first covr image; its format code becomes a MIME text, the unknown code none.
std::optional<TagPicture> first_mp4_picture(const TagLib::MP4::Tag& tag);

// APE keeps no item order that TagLib exposes, so "Cover Art (Front)" comes first and the
// other binary "Cover Art (...)" items follow in key order. The stored value is a file name,
// a NUL, then the image bytes.
std::optional<TagPicture> first_ape_picture(const TagLib::APE::Tag& tag);

}  // namespace vornelle
