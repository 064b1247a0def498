#pragma once

#include <string_view>

#include <taglib/id3v2frame.h>

namespace vornelle {

// Texts at least this long are put into an ID3v2 tag as Utf8TextFrame rather than as TagLib's
// own text frames, and read back from the staged bytes rather than by TagLib.
inline constexpr size_t kLongTextBytes = 1 << 20;

// An ID3v2 text frame (TIT2, TPE1, ...) or plain comment (COMM, language XXX, no description)
// that holds its text as the UTF-8 bytes it is written with. TagLib's frames hold a String of
// four bytes per character and render it through a buffer of four bytes per character more;
// this one renders exactly the bytes theirs would for a UTF-8 text in a version 2.4 tag.
class Utf8TextFrame : public TagLib::ID3v2::Frame {
 public:
  // A text identification frame `id` holding `utf8`.
  static Utf8TextFrame* text(const char* id, std::string_view utf8);
  // A COMM frame with language XXX and an empty description holding `utf8`.
  static Utf8TextFrame* comment(std::string_view utf8);

  // The text as a TagLib String (built on each call: TagLib's generic accessors only).
  TagLib::String toString() const override;

 protected:
  void parseFields(const TagLib::ByteVector& data) override { fields_ = data; }
  TagLib::ByteVector renderFields() const override { return fields_; }

 private:
  Utf8TextFrame(const char* id, TagLib::ByteVector fields);

  TagLib::ByteVector fields_;  // encoding byte 3, [language, empty description,] the text
  unsigned int text_offset_;
};

}  // namespace vornelle
