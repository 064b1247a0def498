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

}  // namespace vornelle
