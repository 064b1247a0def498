/*
 * Reads a file through TagLib in two ways and reports both in the same struct, so their costs and
 * results can be compared. The bare read picks the TagLib class from the caller's format, and the
 * other leaves that choice to FileRef. Both pass through the same text helper, and sizes are added
 * up instead of the contents being kept. A field whose data is absent stays at zero.
 */
#pragma once

// Two TagLib floors of a tag read. bare_taglib_read: the right class over a read-only
// TagLib::FileStream, the duration, the five texts and the first picture's bytes, nothing
// else. fileref_read: what a program that only wants the texts writes, a TagLib::FileRef
// of the path, title, artist, album, genre, comment and length.

#include <taglib/attachedpictureframe.h>
#include <taglib/flacfile.h>
#include <taglib/fileref.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4coverart.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tfilestream.h>
#include <taglib/vorbisfile.h>
#include <taglib/xiphcomment.h>

#include <string>

#include "tag_ranges.h"

namespace vornelle::bench {

struct BareRead {
  bool ok = false;
  int duration_ms = 0;
  size_t text_bytes = 0;
  size_t picture_bytes = 0;
};

namespace detail {

// Converting each text to UTF-8 makes the read pay for usable strings, and the sum shows what was
// found. A null tag adds nothing.
inline void take_texts(const TagLib::Tag* tag, BareRead& out) {
  if (tag == nullptr) return;
  for (const TagLib::String& text : {tag->title(), tag->artist(), tag->album(), tag->genre(), tag->comment()}) {
    out.text_bytes += text.to8Bit(true).size();
  }
}

// Validity and duration are set apart: without audio properties the duration stays 0 whatever ok
// says.
inline void take_properties(const TagLib::File& file, BareRead& out) {
  out.ok = file.isValid();
  if (const TagLib::AudioProperties* properties = file.audioProperties()) {
    out.duration_ms = properties->lengthInMilliseconds();
  }
}

// The properties, texts and first picture of an Ogg file whose tag is a Vorbis comment.
template <typename OggFile>
void take_ogg(OggFile& file, BareRead& out) {
  take_properties(file, out);
  TagLib::Ogg::XiphComment* tag = file.tag();
  take_texts(tag, out);
  if (tag != nullptr) {
    // The list holds pointers to pictures the tag owns, so the size is taken while the file object
    // is alive.
    const TagLib::List<TagLib::FLAC::Picture*> pictures = tag->pictureList();
    if (!pictures.isEmpty()) out.picture_bytes = pictures.front()->data().size();
  }
}

}  // namespace detail

inline BareRead bare_taglib_read(const std::string& path, Format format) {
  BareRead out;
  // Declared before the file objects because they only borrow it; it must outlive them.
  TagLib::FileStream stream(path.c_str(), true);
  if (!stream.isOpen()) return out;
  constexpr auto kStyle = TagLib::AudioProperties::Average;
  switch (format) {
    case Format::Mp3: {
      TagLib::MPEG::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kStyle);
      detail::take_properties(file, out);
      // Leaves with ok and the duration already set, so an MP3 without an ID3v2 tag is still a
      // successful read with no texts or picture.
      if (!file.hasID3v2Tag()) break;
      TagLib::ID3v2::Tag* tag = file.ID3v2Tag();
      detail::take_texts(tag, out);
      const TagLib::ID3v2::FrameList& pictures = tag->frameListMap()["APIC"];
      if (!pictures.isEmpty()) {
        // The list holds base class pointers, so the cast confirms the frame type before its
        // picture is measured.
        if (const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(pictures.front())) {
          out.picture_bytes = picture->picture().size();
        }
      }
      break;
    }
    case Format::Flac: {
      TagLib::FLAC::File file(&stream, TagLib::ID3v2::FrameFactory::instance(), true, kStyle);
      detail::take_properties(file, out);
      // Texts come from the Vorbis comment alone, not from the combined tag() that can also draw
      // on ID3 tags; pictures come from the FLAC file itself.
      detail::take_texts(file.xiphComment(), out);
      const TagLib::List<TagLib::FLAC::Picture*> pictures = file.pictureList();
      if (!pictures.isEmpty()) out.picture_bytes = pictures.front()->data().size();
      break;
    }
    case Format::Opus: {
      TagLib::Ogg::Opus::File file(&stream, true, kStyle);
      detail::take_ogg(file, out);
      break;
    }
    case Format::Vorbis: {
      TagLib::Ogg::Vorbis::File file(&stream, true, kStyle);
      detail::take_ogg(file, out);
      break;
    }
    case Format::M4b: {
      TagLib::MP4::File file(&stream, true, kStyle);
      detail::take_properties(file, out);
      if (!file.hasMP4Tag()) break;
      TagLib::MP4::Tag* tag = file.tag();
      detail::take_texts(tag, out);
      // Checked first so that an item is requested only when covers exist; the first cover of the
      // list is counted.
      if (tag->contains("covr")) {
        const TagLib::MP4::CoverArtList covers = tag->item("covr").toCoverArtList();
        if (!covers.isEmpty()) out.picture_bytes = covers.front().data().size();
      }
      break;
    }
  }
  return out;
}

// Opens the path itself, with no stream from the caller. No picture is asked for, so picture_bytes
// stays 0 even when the file has a cover.
inline BareRead fileref_read(const std::string& path) {
  BareRead out;
  const TagLib::FileRef file(path.c_str(), true, TagLib::AudioProperties::Average);
  if (file.isNull()) return out;
  out.ok = true;
  detail::take_texts(file.tag(), out);
  if (const TagLib::AudioProperties* properties = file.audioProperties()) {
    out.duration_ms = properties->lengthInMilliseconds();
  }
  return out;
}

}  // namespace vornelle::bench
