/*
 * Pulls title, artist, album, genre and comment out of four kinds of TagLib tag and compares
 * TagLib text with UTF-8. Each `*_texts` function runs one lookup per field through a first-item
 * helper and converts the result with `utf8_of`. The helpers return TagLib's own strings, so a
 * caller can pass one to `equals_utf8` and skip the conversion. No state is shared, and the tags
 * are only read.
 */
#include "tags/tag_fields.h"

#include <taglib/commentsframe.h>
#include <taglib/textidentificationframe.h>

#include "common/utf8.h"
#include "tags/taglib_utf8.h"

namespace vornelle {
namespace {

std::string utf8_of(const TagLib::String& text) { return taglib_utf8(text); }

// Keeps an absent field (`nullopt`) distinct from one that is present but empty.
std::optional<std::string> utf8_of(const std::optional<TagLib::String>& text) {
  if (!text) return std::nullopt;
  return utf8_of(*text);
}

}  // namespace

std::optional<TagLib::String> id3v2_first_text(const TagLib::ID3v2::Tag& tag, const char* id) {
  const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
  const auto it = frames.find(id);
  if (it == frames.end() || it->second.isEmpty()) return std::nullopt;
  // The map is keyed by frame ID alone, so the cast checks the frame's class; any other class
  // counts as absent.
  const auto* frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
  if (frame == nullptr) return std::nullopt;
  const TagLib::StringList fields = frame->fieldList();
  return fields.isEmpty() ? TagLib::String() : fields.front();
}

std::optional<TagLib::String> id3v2_first_plain_comment(const TagLib::ID3v2::Tag& tag) {
  const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
  const auto it = frames.find("COMM");
  if (it == frames.end()) return std::nullopt;
  // A described comment ("iTunNORM", "iTunPGAP", ...) is another field, not the comment.
  for (const TagLib::ID3v2::Frame* frame : it->second) {
    const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    if (comment != nullptr && comment->description().isEmpty()) return comment->text();
  }
  return std::nullopt;
}

std::optional<TagLib::String> ape_first_text(const TagLib::APE::Tag& tag, const char* upper_key) {
  const TagLib::APE::ItemListMap& items = tag.itemListMap();
  const auto it = items.find(upper_key);
  // The type is checked before `values()`, so an item that is not text never reaches the
  // conversion.
  if (it == items.end() || it->second.type() != TagLib::APE::Item::Text) return std::nullopt;
  const TagLib::StringList values = it->second.values();
  return values.isEmpty() ? TagLib::String() : values.front();
}

std::optional<TagLib::String> xiph_first_value(const TagLib::Ogg::XiphComment& tag, const char* key) {
  const TagLib::Ogg::FieldListMap& fields = tag.fieldListMap();
  const auto it = fields.find(key);
  if (it == fields.end() || it->second.isEmpty()) return std::nullopt;
  return it->second.front();
}

std::optional<TagLib::String> mp4_first_text(const TagLib::MP4::Tag& tag, const char* key) {
  // The key's bytes C2 A9 must be decoded as UTF-8 into the single character U+00A9; read as
  // Latin-1 they would become two characters and match no item.
  const TagLib::String name(key, TagLib::String::UTF8);
  if (!tag.contains(name)) return std::nullopt;
  const TagLib::StringList values = tag.item(name).toStringList();
  // Unlike the ID3v2 and APE helpers, an item without strings counts as absent here, not as "".
  if (values.isEmpty()) return std::nullopt;
  return values.front();
}

bool equals_utf8(const TagLib::String& text, std::string_view utf8) {
  // The String holds UTF-16 code units: encode each character of `utf8` and compare units.
  auto unit = text.begin();
  const auto end = text.end();
  for (size_t i = 0; i < utf8.size();) {
    const size_t length = utf8_sequence_length(utf8, i);
    if (length == 0) return false;
    // Going through `uint8_t` stops sign extension where `char` is signed: 0xC3 would otherwise
    // widen to 0xFFFFFFC3.
    const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(utf8[i + k])); };
    uint32_t code_point = b(0);
    // For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (length == 2) code_point = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    if (length == 3) code_point = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (length == 4) code_point = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    i += length;
    if (code_point < 0x10000) {
      if (unit == end || static_cast<uint32_t>(*unit++) != code_point) return false;
    } else {
      // Above U+FFFF a character takes two units: U+1F600 leaves 0xF600, so high is 0xD800 + 0x3D
      // = 0xD83D and low is 0xDC00 + 0x200 = 0xDE00.
      const uint32_t high = 0xD800 + ((code_point - 0x10000) >> 10);
      const uint32_t low = 0xDC00 + ((code_point - 0x10000) & 0x3FF);
      if (unit == end || static_cast<uint32_t>(*unit++) != high) return false;
      if (unit == end || static_cast<uint32_t>(*unit++) != low) return false;
    }
  }
  // Units left over mean `utf8` is only a prefix of `text`, which is not a match; two empty texts
  // are equal.
  return unit == end;
}

TagTexts id3v2_texts(const TagLib::ID3v2::Tag& tag) {
  return {utf8_of(id3v2_first_text(tag, "TIT2")), utf8_of(id3v2_first_text(tag, "TPE1")),
          utf8_of(id3v2_first_text(tag, "TALB")), utf8_of(id3v2_first_text(tag, "TCON")),
          utf8_of(id3v2_first_plain_comment(tag))};
}

TagTexts ape_texts(const TagLib::APE::Tag& tag) {
  return {utf8_of(ape_first_text(tag, "TITLE")), utf8_of(ape_first_text(tag, "ARTIST")),
          utf8_of(ape_first_text(tag, "ALBUM")), utf8_of(ape_first_text(tag, "GENRE")),
          utf8_of(ape_first_text(tag, "COMMENT"))};
}

TagTexts xiph_texts(const TagLib::Ogg::XiphComment& tag) {
  return {utf8_of(xiph_first_value(tag, "TITLE")), utf8_of(xiph_first_value(tag, "ARTIST")),
          utf8_of(xiph_first_value(tag, "ALBUM")), utf8_of(xiph_first_value(tag, "GENRE")),
          utf8_of(xiph_first_value(tag, "COMMENT"))};
}

TagTexts mp4_texts(const TagLib::MP4::Tag& tag) {
  // Some literals are split because a hex escape takes in every hex digit after it: the A of "ART"
  // would join \xA9, while the n of "nam" cannot.
  return {utf8_of(mp4_first_text(tag, "\xC2\xA9nam")), utf8_of(mp4_first_text(tag, "\xC2\xA9" "ART")),
          utf8_of(mp4_first_text(tag, "\xC2\xA9" "alb")), utf8_of(mp4_first_text(tag, "\xC2\xA9gen")),
          utf8_of(mp4_first_text(tag, "\xC2\xA9" "cmt"))};
}

}  // namespace vornelle
