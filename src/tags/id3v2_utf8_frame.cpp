/*
 * Builds ID3v2 frames whose field bytes are laid out once, as a fixed prefix followed by the UTF-8
 * text, and rendered unchanged. Both factories go through fields_of and then set text_offset_ to
 * the prefix length, which toString uses to find the text.
 */
#include "tags/id3v2_utf8_frame.h"

#include <cstring>

namespace vornelle {
namespace {

constexpr char kUtf8Encoding = 3;

TagLib::ByteVector fields_of(std::string_view prefix, std::string_view utf8) {
  TagLib::ByteVector fields(static_cast<unsigned int>(prefix.size() + utf8.size()), '\0');
  std::memcpy(fields.data(), prefix.data(), prefix.size());
  std::memcpy(fields.data() + prefix.size(), utf8.data(), utf8.size());
  return fields;
}

}  // namespace

Utf8TextFrame::Utf8TextFrame(const char* id, TagLib::ByteVector fields)
    : Frame(TagLib::ByteVector(id, 4)), fields_(std::move(fields)) {}

Utf8TextFrame* Utf8TextFrame::text(const char* id, std::string_view utf8) {
  constexpr char kPrefix[] = {kUtf8Encoding};
  auto* frame = new Utf8TextFrame(id, fields_of(std::string_view(kPrefix, 1), utf8));
  // The constructor leaves text_offset_ unset, so each factory must set it before handing the
  // frame out.
  frame->text_offset_ = 1;
  return frame;
}

Utf8TextFrame* Utf8TextFrame::comment(std::string_view utf8) {
  // Encoding, language, the empty description and its terminator.
  constexpr char kPrefix[] = {kUtf8Encoding, 'X', 'X', 'X', '\0'};
  // The text "ab" gives seven bytes: 03, XXX, 00, ab.
  auto* frame = new Utf8TextFrame("COMM", fields_of(std::string_view(kPrefix, 5), utf8));
  frame->text_offset_ = 5;
  return frame;
}

TagLib::String Utf8TextFrame::toString() const {
  return TagLib::String(fields_.mid(text_offset_), TagLib::String::UTF8);
}

}  // namespace vornelle
