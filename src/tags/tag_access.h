#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <taglib/tfile.h>

#include "tags/container_kind.h"
#include "tags/tag_model.h"

namespace TagLib {
namespace ID3v2 {
class Tag;
}
namespace Ogg {
class XiphComment;
}
namespace FLAC {
class File;
}
namespace MP4 {
class Tag;
}
namespace APE {
class Tag;
}
}  // namespace TagLib

namespace vornelle {

// The TagLib object behind one tag kind of one opened file. For Vorbis comments in FLAC,
// `flac` is set too: its pictures are the file's picture blocks.
struct TargetTag {
  TagKind kind = TagKind::Id3v2;
  TagLib::ID3v2::Tag* id3v2 = nullptr;
  TagLib::Ogg::XiphComment* xiph = nullptr;
  TagLib::FLAC::File* flac = nullptr;
  TagLib::MP4::Tag* mp4 = nullptr;
  TagLib::APE::Tag* ape = nullptr;

  explicit operator bool() const { return id3v2 || xiph || mp4 || ape; }
};

// Returns the file's tag of `kind`: with `create` false only when the file holds one, with
// `create` true also a new empty one, when the container kind can hold the tag kind at all.
TargetTag find_target_tag(TagLib::File& file, ContainerKind container, TagKind kind, bool create);

// Removes every item and picture of the tag.
void clear_tag(const TargetTag& tag);

// Replaces every item of the field by one text item.
void set_text_field(const TargetTag& tag, TagField field, const std::string& utf8);

// The ID3v2 frame that holds `field`.
const char* id3v2_frame_id(TagField field);

// The Vorbis comment field name that holds `field`, as TagLib writes it.
const char* xiph_field_name(TagField field);

// The APE item key that holds `field`, as TagLib writes it.
const char* ape_item_key(TagField field);

// The MP4 item that holds `field`: four Latin-1 bytes, as the item's atom is named.
const char* mp4_item_key(TagField field);

// Whether the field's first text, read as extraction reads it (tag_fields.h), is `expected`;
// a field without an item reads as the empty text. Converts no text.
bool field_reads_back(const TargetTag& tag, TagField field, std::string_view expected);

// Removes every picture whose type satisfies `remove`. MP4 cover art has no type and counts
// as a front cover (3); APE cover items are typed by their "Cover Art (...)" key.
void remove_pictures(const TargetTag& tag, const std::function<bool(int type)>& remove);

// Adds the picture at the end of the tag's pictures. Returns the reason the tag cannot be
// saved with it (a MIME type MP4 cannot store, a FLAC picture block too large), else nothing.
std::optional<std::string> add_picture(const TargetTag& tag, const CoverPicture& picture);

// Returns the tag's pictures, types and bytes (MIME types as stored).
std::vector<CoverPicture> list_pictures(const TargetTag& tag);

// Saves only the tag kind of `tag` with the narrow TagLib calls (ID3v2 as version 2.4 with
// 1024 bytes of padding, never touching ID3v1, APE or RIFF INFO). Returns TagLib's result.
bool save_target(TagLib::File& file, ContainerKind container, const TargetTag& tag);

}  // namespace vornelle
