#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tags/read_explanation.h"

namespace vornelle {

// The five texts of a primary tag, each the first item of its field; absent when the tag
// has no such item or the item holds something other than text.
struct TagTexts {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> genre;
  std::optional<std::string> comment;
};

// Immutable picture bytes that share the buffer they were read into, so a picture is not
// copied between the tag read and the cover write. Made from a text, it owns a copy.
class PictureBytes {
 public:
  PictureBytes() = default;
  PictureBytes(std::string bytes)  // NOLINT(google-explicit-constructor): bytes are bytes
      : owner_(std::make_shared<const std::string>(std::move(bytes))),
        view_(*static_cast<const std::string*>(owner_.get())) {}
  PictureBytes(const char* bytes) : PictureBytes(std::string(bytes)) {}  // NOLINT
  PictureBytes(std::string_view bytes) : PictureBytes(std::string(bytes)) {}  // NOLINT
  // Bytes that `owner` keeps alive.
  PictureBytes(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor)
  const char* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  friend bool operator==(const PictureBytes& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// A picture stored in a tag: its bytes as stored, and the MIME text the tag keeps for it.
// `mime_type` is absent when the tag kind stores no MIME text and no type code names the
// image, so only the bytes can tell its type.
struct TagPicture {
  std::optional<std::string> mime_type;
  PictureBytes data;
};

struct TagReadResult {
  // Running time in seconds, as precise as the container tells; 0 when it cannot be told.
  double duration_seconds = 0.0;
  // Whether the file holds a tag of its container's primary tag kind.
  bool has_primary_tag = false;
  TagTexts texts;
  // The first picture of the primary tag, read only when pictures were asked for.
  std::optional<TagPicture> first_picture;
};

// What a read does with the primary tag's pictures. Where the reader can cut them out of
// what TagLib reads (MP4 covr items, FLAC picture blocks, the APIC frames of an ID3v2 tag at
// the start of an MPEG, ADTS or FLAC file, the picture fields of Ogg Vorbis, Opus and Speex
// comment headers), a read that does not use their bytes does not have
// TagLib read or copy them: it parses the file with each image cut short.
enum class Pictures {
  // The first picture is not reported.
  Skip,
  // The first picture is reported as it is, except that its bytes may be cut to their first
  // kStubPictureBytes: enough to tell whether it is there and holds any bytes, not to save it.
  Presence,
  // The first picture is reported whole.
  Bytes,
};

// Reads an audio file read-only, as the container kind its extension names (never guessed
// from the content), and returns its duration, its primary tag's texts (UTF-8) and, as
// `pictures` asks, the tag's first picture. Returns nothing when the extension names no
// container kind, the path is not a readable regular file, or the content is not of that
// kind. Never writes to the file and never throws. When `explanation` is given, it receives
// the outcome: why the texts were, or were not, read.
std::optional<TagReadResult> read_tags(const std::string& path, Pictures pictures,
                                       ReadExplanation* explanation = nullptr);

// read_tags with the first picture whole (true) or not reported (false).
inline std::optional<TagReadResult> read_tags(const std::string& path, bool with_pictures,
                                              ReadExplanation* explanation = nullptr) {
  return read_tags(path, with_pictures ? Pictures::Bytes : Pictures::Skip, explanation);
}

}  // namespace vornelle
