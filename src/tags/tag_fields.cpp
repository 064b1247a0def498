#include "tags/tag_fields.h"

#include <taglib/commentsframe.h>
#include <taglib/textidentificationframe.h>

namespace vornelle {
namespace {

std::string utf8_of(const TagLib::String& text) { return text.to8Bit(true); }

std::optional<std::string> first_text_frame(const TagLib::ID3v2::Tag& tag, const char* id) {
  const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
  const auto it = frames.find(id);
  if (it == frames.end() || it->second.isEmpty()) return std::nullopt;
  const auto* frame = dynamic_cast<const TagLib::ID3v2::TextIdentificationFrame*>(it->second.front());
  if (frame == nullptr) return std::nullopt;
  const TagLib::StringList fields = frame->fieldList();
  return fields.isEmpty() ? std::string() : utf8_of(fields.front());
}

std::optional<std::string> first_plain_comment(const TagLib::ID3v2::Tag& tag) {
  const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
  const auto it = frames.find("COMM");
  if (it == frames.end()) return std::nullopt;
  // A described comment ("iTunNORM", "iTunPGAP", ...) is another field, not the comment.
  for (const TagLib::ID3v2::Frame* frame : it->second) {
    const auto* comment = dynamic_cast<const TagLib::ID3v2::CommentsFrame*>(frame);
    if (comment != nullptr && comment->description().isEmpty()) return utf8_of(comment->text());
  }
  return std::nullopt;
}

std::optional<std::string> first_ape_text(const TagLib::APE::Tag& tag, const char* upper_key) {
  const TagLib::APE::ItemListMap& items = tag.itemListMap();
  const auto it = items.find(upper_key);
  if (it == items.end() || it->second.type() != TagLib::APE::Item::Text) return std::nullopt;
  const TagLib::StringList values = it->second.values();
  return values.isEmpty() ? std::string() : utf8_of(values.front());
}

std::optional<std::string> first_xiph_value(const TagLib::Ogg::XiphComment& tag, const char* key) {
  const TagLib::Ogg::FieldListMap& fields = tag.fieldListMap();
  const auto it = fields.find(key);
  if (it == fields.end() || it->second.isEmpty()) return std::nullopt;
  return utf8_of(it->second.front());
}

std::optional<std::string> first_mp4_text(const TagLib::MP4::Tag& tag, const char* key) {
  const TagLib::String name(key, TagLib::String::UTF8);
  if (!tag.contains(name)) return std::nullopt;
  const TagLib::StringList values = tag.item(name).toStringList();
  if (values.isEmpty()) return std::nullopt;
  return utf8_of(values.front());
}

}  // namespace

TagTexts id3v2_texts(const TagLib::ID3v2::Tag& tag) {
  return {first_text_frame(tag, "TIT2"), first_text_frame(tag, "TPE1"), first_text_frame(tag, "TALB"),
          first_text_frame(tag, "TCON"), first_plain_comment(tag)};
}

TagTexts ape_texts(const TagLib::APE::Tag& tag) {
  return {first_ape_text(tag, "TITLE"), first_ape_text(tag, "ARTIST"), first_ape_text(tag, "ALBUM"),
          first_ape_text(tag, "GENRE"), first_ape_text(tag, "COMMENT")};
}

TagTexts xiph_texts(const TagLib::Ogg::XiphComment& tag) {
  return {first_xiph_value(tag, "TITLE"), first_xiph_value(tag, "ARTIST"), first_xiph_value(tag, "ALBUM"),
          first_xiph_value(tag, "GENRE"), first_xiph_value(tag, "COMMENT")};
}

TagTexts mp4_texts(const TagLib::MP4::Tag& tag) {
  return {first_mp4_text(tag, "\xC2\xA9nam"), first_mp4_text(tag, "\xC2\xA9" "ART"),
          first_mp4_text(tag, "\xC2\xA9" "alb"), first_mp4_text(tag, "\xC2\xA9gen"),
          first_mp4_text(tag, "\xC2\xA9" "cmt")};
}

}  // namespace vornelle
