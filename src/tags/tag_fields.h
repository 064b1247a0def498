#pragma once

#include <taglib/apetag.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4tag.h>
#include <taglib/xiphcomment.h>

#include "tags/tag_reader.h"

namespace vornelle {

// Each returns the five texts of one tag kind, each the first item of its field, straight from
// the tag's own item map (TagLib's convenience accessors join values or pick other fields).

// TIT2, TPE1, TALB, TCON: the first text of the first frame (a frame without texts gives "");
// the comment is the first COMM frame whose description is empty.
TagTexts id3v2_texts(const TagLib::ID3v2::Tag& tag);

// Title, Artist, Album, Genre, Comment; a binary or external item counts as absent.
TagTexts ape_texts(const TagLib::APE::Tag& tag);

// TITLE, ARTIST, ALBUM, GENRE, COMMENT (never DESCRIPTION). TagLib has already dropped empty
// values here; see parse_vorbis_comment_texts for the raw block.
TagTexts xiph_texts(const TagLib::Ogg::XiphComment& tag);

// ©nam, ©ART, ©alb, ©gen, ©cmt.
TagTexts mp4_texts(const TagLib::MP4::Tag& tag);

// The first text of one item, as the functions above read it, still as TagLib holds it.
std::optional<TagLib::String> id3v2_first_text(const TagLib::ID3v2::Tag& tag, const char* id);
std::optional<TagLib::String> id3v2_first_plain_comment(const TagLib::ID3v2::Tag& tag);
std::optional<TagLib::String> ape_first_text(const TagLib::APE::Tag& tag, const char* upper_key);
std::optional<TagLib::String> xiph_first_value(const TagLib::Ogg::XiphComment& tag, const char* key);
std::optional<TagLib::String> mp4_first_text(const TagLib::MP4::Tag& tag, const char* key);

// Whether `text` is the well-formed UTF-8 `utf8`, compared without converting either: a
// conversion of a long text costs five bytes per character.
bool equals_utf8(const TagLib::String& text, std::string_view utf8);

}  // namespace vornelle
