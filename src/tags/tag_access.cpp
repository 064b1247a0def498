/*
 * Reads and edits text fields and cover pictures in ID3v2, Vorbis comment, MP4 and APE tags
 * through TagLib. find_target_tag() fills a TargetTag with pointers into the opened file, and the
 * other functions choose their branch by which pointers are set. The file owns those objects, so a
 * TargetTag must not outlive it. Edits change the tag in memory and reach the file through
 * save_target(), which needs the same file and container kind. In FLAC both xiph and flac are set:
 * text goes to the comment, new pictures to the file's own picture blocks.
 */
#include "tags/tag_access.h"

#include <array>
#include <string_view>

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/apetag.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/textidentificationframe.h>
#include <taglib/wavfile.h>
#include <taglib/wavpackfile.h>
#include <taglib/xiphcomment.h>

#include "tags/id3v2_utf8_frame.h"
#include "tags/save_prechecks.h"
#include "tags/tag_fields.h"

namespace vornelle {

// A field without a case here gets the title's frame, so a new field needs a case in each of these
// four lookup functions, or setting it would overwrite the title.
const char* id3v2_frame_id(TagField field) {
  switch (field) {
    case TagField::Title: return "TIT2";
    case TagField::Artist: return "TPE1";
    case TagField::Album: return "TALB";
    case TagField::Genre: return "TCON";
    case TagField::Comment: return "COMM";
  }
  return "TIT2";
}

const char* xiph_field_name(TagField field) {
  switch (field) {
    case TagField::Title: return "TITLE";
    case TagField::Artist: return "ARTIST";
    case TagField::Album: return "ALBUM";
    case TagField::Genre: return "GENRE";
    case TagField::Comment: return "COMMENT";
  }
  return "TITLE";
}

const char* ape_item_key(TagField field) {
  switch (field) {
    case TagField::Title: return "Title";
    case TagField::Artist: return "Artist";
    case TagField::Album: return "Album";
    case TagField::Genre: return "Genre";
    case TagField::Comment: return "Comment";
  }
  return "Title";
}

// "\251" is octal for the single byte 0xA9. An octal escape ends after three digits, whereas a
// hexadecimal one would also swallow a following letter such as the "a" of "alb".
const char* mp4_item_key(TagField field) {
  switch (field) {
    case TagField::Title: return "\251nam";
    case TagField::Artist: return "\251ART";
    case TagField::Album: return "\251alb";
    case TagField::Genre: return "\251gen";
    case TagField::Comment: return "\251cmt";
  }
  return "\251nam";
}

namespace {

using TagLib::ByteVector;
using TagLib::String;

// The encoding is named because TagLib takes a std::string as Latin-1 by default.
String utf8_string(const std::string& text) { return String(text, String::UTF8); }
// The argument asks for UTF-8; without it to8Bit() gives Latin-1.
std::string to_utf8(const String& text) { return text.to8Bit(true); }
// Passing the size keeps NUL bytes inside picture data, where a plain C string would end at the
// first.
ByteVector bytes_of(const std::string& data) {
  return ByteVector(data.data(), static_cast<unsigned int>(data.size()));
}
std::string string_of(const ByteVector& data) { return std::string(data.data(), data.size()); }

// The APE cover item names, indexed by ID3v2 picture type.
constexpr std::array<std::string_view, 21> kApeCoverNames{
    "Other",           "Png Icon",       "Icon",           "Front",         "Back",
    "Leaflet",         "Media",          "Lead Artist",    "Artist",        "Conductor",
    "Band",            "Composer",       "Lyricist",       "Recording Location", "During Recording",
    "During Performance", "Video Capture", "Fish",         "Illustration",  "Band Logotype",
    "Publisher Logotype"};

// Returns the picture type of an APE item key such as "COVER ART (FRONT)", or nothing for a
// key that names no cover; an unknown name counts as type 255, which is never removed.
std::optional<int> ape_cover_type(const String& key) {
  // Upper-casing the key here and the table names below makes the match ignore case.
  const std::string upper = to_utf8(key.upper());
  constexpr std::string_view kPrefix = "COVER ART (";
  // The extra 1 leaves room for the closing parenthesis, so the length computed below cannot wrap
  // around. "COVER ART ()" just passes, with an empty name that matches no table entry.
  if (upper.size() < kPrefix.size() + 1 || upper.compare(0, kPrefix.size(), kPrefix) != 0 || upper.back() != ')') {
    return std::nullopt;
  }
  // For "COVER ART (FRONT)" the prefix has 11 of the 17 characters, so 17 - 11 - 1 = 5 remain:
  // "FRONT", found at index 3.
  const std::string name = upper.substr(kPrefix.size(), upper.size() - kPrefix.size() - 1);
  for (size_t type = 0; type < kApeCoverNames.size(); ++type) {
    if (to_utf8(String(std::string(kApeCoverNames[type]), String::UTF8).upper()) == name) {
      return static_cast<int>(type);
    }
  }
  return 255;
}

// The comparison is exact, so "image/jpg" or "IMAGE/PNG" gives nothing and add_picture() refuses
// the picture.
std::optional<TagLib::MP4::CoverArt::Format> mp4_cover_format(std::string_view mime) {
  if (mime == "image/jpeg") return TagLib::MP4::CoverArt::JPEG;
  if (mime == "image/png") return TagLib::MP4::CoverArt::PNG;
  if (mime == "image/bmp") return TagLib::MP4::CoverArt::BMP;
  if (mime == "image/gif") return TagLib::MP4::CoverArt::GIF;
  return std::nullopt;
}

std::string mp4_cover_mime(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::JPEG: return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG: return "image/png";
    case TagLib::MP4::CoverArt::BMP: return "image/bmp";
    case TagLib::MP4::CoverArt::GIF: return "image/gif";
    default: return "";
  }
}

CoverPicture from_flac_picture(const TagLib::FLAC::Picture& picture) {
  return CoverPicture{static_cast<int>(picture.type()), to_utf8(picture.mimeType()), to_utf8(picture.description()),
                    string_of(picture.data())};
}

// Takes the list by value because `erase` removes pictures from the owner's list while this loop
// runs. Each picture's type is read before it is erased, and the pointer is not used afterwards.
void remove_flac_pictures(TagLib::List<TagLib::FLAC::Picture*> pictures, const std::function<bool(int)>& remove,
                          const std::function<void(TagLib::FLAC::Picture*)>& erase) {
  for (TagLib::FLAC::Picture* picture : pictures) {
    if (remove(static_cast<int>(picture->type()))) erase(picture);
  }
}

}  // namespace

// The static_casts rely on `container` naming the class `file` really has; a mismatch is undefined
// behaviour. When the container cannot hold the kind, or holds no such tag and `create` is false,
// the pointers stay null and the result tests false, although `kind` is set.
TargetTag find_target_tag(TagLib::File& file, ContainerKind container, TagKind kind, bool create) {
  TargetTag tag;
  tag.kind = kind;
  switch (kind) {
    case TagKind::Id3v2:
      if (container == ContainerKind::Mpeg || container == ContainerKind::Aac) {
        auto& f = static_cast<TagLib::MPEG::File&>(file);
        if (create || f.hasID3v2Tag()) tag.id3v2 = f.ID3v2Tag(true);
      } else if (container == ContainerKind::Wav) {
        auto& f = static_cast<TagLib::RIFF::WAV::File&>(file);
        // TagLib's WAV and AIFF files have an ID3v2 tag object even when the file stores none, so
        // hasID3v2Tag() decides whether it counts as present.
        if (create || f.hasID3v2Tag()) tag.id3v2 = f.ID3v2Tag();
      } else if (container == ContainerKind::Aiff) {
        auto& f = static_cast<TagLib::RIFF::AIFF::File&>(file);
        if (create || f.hasID3v2Tag()) tag.id3v2 = f.tag();
      }
      break;
    case TagKind::VorbisComments:
      if (container == ContainerKind::Flac) {
        auto& f = static_cast<TagLib::FLAC::File&>(file);
        if (create || f.hasXiphComment()) {
          tag.xiph = f.xiphComment(true);
          tag.flac = &f;
        }
      } else if (container == ContainerKind::OggVorbis || container == ContainerKind::OggOpus ||
                 container == ContainerKind::OggSpeex) {
        // `create` plays no part here, as these Ogg formats carry a comment header anyway. The
        // cast gives null if the file has no tag object or one of another class.
        tag.xiph = dynamic_cast<TagLib::Ogg::XiphComment*>(file.tag());
      }
      break;
    case TagKind::Mp4Ilst:
      if (container == ContainerKind::Mp4) {
        auto& f = static_cast<TagLib::MP4::File&>(file);
        if (create || f.hasMP4Tag()) tag.mp4 = f.tag();
      }
      break;
    case TagKind::Ape:
      if (container == ContainerKind::Ape) {
        auto& f = static_cast<TagLib::APE::File&>(file);
        if (create || f.hasAPETag()) tag.ape = f.APETag(true);
      } else if (container == ContainerKind::Musepack) {
        auto& f = static_cast<TagLib::MPC::File&>(file);
        if (create || f.hasAPETag()) tag.ape = f.APETag(true);
      } else if (container == ContainerKind::WavPack) {
        auto& f = static_cast<TagLib::WavPack::File&>(file);
        if (create || f.hasAPETag()) tag.ape = f.APETag(true);
      }
      break;
  }
  return tag;
}

void clear_tag(const TargetTag& tag) {
  if (tag.id3v2) {
    // The tag's own frame list deletes its frames when it goes: a copy of it would share
    // that duty and free every frame a second time, so take them off the live list.
    while (!tag.id3v2->frameList().isEmpty()) tag.id3v2->removeFrame(tag.id3v2->frameList().front(), true);
  }
  if (tag.xiph) {
    tag.xiph->removeAllFields();
    tag.xiph->removeAllPictures();
  }
  // FLAC picture blocks belong to the file and not to the comment, so clearing the comment above
  // leaves them in place.
  if (tag.flac) tag.flac->removePictures();
  if (tag.mp4) {
    // The keys are gathered first because removing an item during the loop would invalidate the
    // iterator standing on it.
    std::vector<String> keys;
    // itemMap() is the only way 1.13 offers to list MP4 items.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    for (const auto& [key, item] : tag.mp4->itemMap()) keys.push_back(key);
#pragma GCC diagnostic pop
    for (const String& key : keys) tag.mp4->removeItem(key);
  }
  if (tag.ape) {
    // Gathered first for the same reason as the MP4 keys.
    std::vector<String> keys;
    for (const auto& [key, item] : tag.ape->itemListMap()) keys.push_back(key);
    for (const String& key : keys) tag.ape->removeItem(key);
  }
}

// Each branch drops what the field held before it adds the new text, so a field with several
// values ends up with one. One tag is written per call, the first pointer set in the order id3v2,
// xiph, mp4, ape.
void set_text_field(const TargetTag& tag, TagField field, const std::string& utf8) {
  // A long text goes into an ID3v2 tag without ever becoming a TagLib String.
  const bool long_id3v2_text = tag.id3v2 && utf8.size() >= kLongTextBytes;
  // Left empty for a long ID3v2 text, whose branches return before `value` is used.
  const String value = long_id3v2_text ? String() : utf8_string(utf8);
  if (tag.id3v2) {
    if (field == TagField::Comment) {
      // The comment is the COMM frames without a description; described ones ("iTunNORM")
      // are other comments and stay.
      const TagLib::ID3v2::FrameList frames = tag.id3v2->frameList("COMM");
      // The loop walks a copy of the list, since removeFrame() takes frames out of the tag's own;
      // its `true` also deletes the frame.
      for (TagLib::ID3v2::Frame* frame : frames) {
        auto* comment = dynamic_cast<TagLib::ID3v2::CommentsFrame*>(frame);
        if (comment && comment->description().isEmpty()) tag.id3v2->removeFrame(comment, true);
      }
      if (long_id3v2_text) {
        tag.id3v2->addFrame(Utf8TextFrame::comment(utf8));
        return;
      }
      auto* comment = new TagLib::ID3v2::CommentsFrame(String::UTF8);
      // ID3v2 gives "XXX" as the language code when the language is not known.
      comment->setLanguage("XXX");
      comment->setDescription(String());
      comment->setText(value);
      // The tag takes ownership of the frame, so it is not deleted here.
      tag.id3v2->addFrame(comment);
    } else {
      const char* id = id3v2_frame_id(field);
      // Removes all frames with this identifier, so three TPE1 frames become the one added below.
      tag.id3v2->removeFrames(id);
      if (long_id3v2_text) {
        tag.id3v2->addFrame(Utf8TextFrame::text(id, utf8));
        return;
      }
      auto* frame = new TagLib::ID3v2::TextIdentificationFrame(id, String::UTF8);
      frame->setText(value);
      tag.id3v2->addFrame(frame);
    }
  } else if (tag.xiph) {
    // TagLib stores no empty Vorbis comment value: an empty text leaves the field removed.
    tag.xiph->addField(xiph_field_name(field), value, true);
  } else if (tag.mp4) {
    tag.mp4->setItem(mp4_item_key(field), TagLib::StringList(value));
  } else if (tag.ape) {
    const char* key = ape_item_key(field);
    // TagLib files APE items by upper-case key, so an item spelled "TITLE" is removed too and the
    // new one has the spelling of ape_item_key().
    tag.ape->removeItem(key);
    tag.ape->setItem(key, TagLib::APE::Item(key, value));
  }
}

// Tests the pointers in the same order as set_text_field() and looks the field up under the same
// name, so it checks the item that function writes. `text` stays unset when the field is missing,
// which is distinct from an item holding an empty text.
bool field_reads_back(const TargetTag& tag, TagField field, std::string_view expected) {
  // Read back by the same rules extraction reads fields with, compared as TagLib holds them.
  std::optional<String> text;
  if (tag.id3v2) {
    text = field == TagField::Comment ? id3v2_first_plain_comment(*tag.id3v2)
                                      : id3v2_first_text(*tag.id3v2, id3v2_frame_id(field));
  } else if (tag.xiph) {
    text = xiph_first_value(*tag.xiph, xiph_field_name(field));
  } else if (tag.mp4) {
    // The item key is Latin-1, as TagLib takes item names; the reader takes them as UTF-8.
    text = mp4_first_text(*tag.mp4, to_utf8(String(mp4_item_key(field), String::Latin1)).c_str());
  } else if (tag.ape) {
    // The item map is keyed in upper case, so "Title" is looked up as "TITLE". The temporary
    // string lives until the call returns, which keeps its c_str() valid.
    text = ape_first_text(*tag.ape, to_utf8(String(ape_item_key(field)).upper()).c_str());
  }
  // Vorbis comments and APE tags hold no empty values: an empty text reads back as absent.
  return text ? equals_utf8(*text, expected) : expected.empty();
}

// The checks are separate and not an else chain because a FLAC target has both flac and xiph set,
// and pictures may sit in the file's blocks and in the comment.
void remove_pictures(const TargetTag& tag, const std::function<bool(int type)>& remove) {
  if (tag.id3v2) {
    const TagLib::ID3v2::FrameList frames = tag.id3v2->frameList("APIC");
    for (TagLib::ID3v2::Frame* frame : frames) {
      auto* picture = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
      // The type is read before removeFrame() deletes the frame. An APIC frame that TagLib holds
      // as another class fails the cast and stays.
      if (picture && remove(static_cast<int>(picture->type()))) tag.id3v2->removeFrame(picture, true);
    }
  }
  if (tag.flac) {
    remove_flac_pictures(tag.flac->pictureList(), remove,
                         [&](TagLib::FLAC::Picture* p) { tag.flac->removePicture(p, true); });
  }
  if (tag.xiph) {
    remove_flac_pictures(tag.xiph->pictureList(), remove,
                         [&](TagLib::FLAC::Picture* p) { tag.xiph->removePicture(p, true); });
  }
  // All MP4 covers share the one "covr" item, so they go together or not at all, depending on the
  // answer for type 3.
  if (tag.mp4 && remove(3) && tag.mp4->contains("covr")) tag.mp4->removeItem("covr");
  if (tag.ape) {
    std::vector<String> keys;
    for (const auto& [key, item] : tag.ape->itemListMap()) {
      const std::optional<int> type = ape_cover_type(key);
      // Keys that name no cover have no type and are kept, so text items are not touched.
      if (type && remove(*type)) keys.push_back(key);
    }
    for (const String& key : keys) tag.ape->removeItem(key);
  }
}

// Both refusals come before anything is allocated or changed, so the tag is as it was when a
// reason is returned.
std::optional<std::string> add_picture(const TargetTag& tag, const CoverPicture& picture) {
  if (tag.id3v2) {
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame();
    frame->setTextEncoding(String::UTF8);
    // The MIME type is stored as ISO 8859-1, which TagLib would otherwise truncate.
    frame->setMimeType(utf8_string(latin1_safe(picture.mime_type)));
    frame->setDescription(utf8_string(picture.description));
    frame->setType(static_cast<TagLib::ID3v2::AttachedPictureFrame::Type>(picture.type));
    frame->setPicture(bytes_of(picture.data));
    // The tag owns the frame from here on.
    tag.id3v2->addFrame(frame);
  } else if (tag.xiph) {
    // A FLAC picture block has eight 4-byte numbers, 32 bytes, besides its two texts and the data.
    // With "image/jpeg" (10 bytes) and no description, 16777215 - 42 = 16777173 bytes of picture
    // still fit. The limit applies to FLAC files and not to pictures inside an Ogg comment.
    const size_t block_length = 32 + picture.mime_type.size() + picture.description.size() + picture.data.size();
    if (tag.flac && block_length > static_cast<size_t>(kMaxFlacBlockLength)) {
      return "The cover is too large for a FLAC picture block (at most 16 MiB)";
    }
    auto* flac_picture = new TagLib::FLAC::Picture();
    flac_picture->setType(static_cast<TagLib::FLAC::Picture::Type>(picture.type));
    flac_picture->setMimeType(utf8_string(picture.mime_type));
    flac_picture->setDescription(utf8_string(picture.description));
    flac_picture->setData(bytes_of(picture.data));
    // The file or the comment takes ownership of the picture. In FLAC it becomes a metadata block
    // of its own.
    if (tag.flac) {
      tag.flac->addPicture(flac_picture);
    } else {
      tag.xiph->addPicture(flac_picture);
    }
  } else if (tag.mp4) {
    const auto format = mp4_cover_format(picture.mime_type);
    if (!format) return "MP4 cover art cannot hold a picture of type " + picture.mime_type;
    TagLib::MP4::CoverArtList covers;
    // setItem() replaces the whole item, so the covers already there are read first and written
    // back with the new one at the end. The type and description are dropped, as a cover entry has
    // no place for them.
    if (tag.mp4->contains("covr")) covers = tag.mp4->item("covr").toCoverArtList();
    covers.append(TagLib::MP4::CoverArt(*format, bytes_of(picture.data)));
    tag.mp4->setItem("covr", covers);
  } else if (tag.ape) {
    // A type outside 0 to 20 is stored as "Other"; testing for negative values first keeps the
    // cast to size_t in range. Type 3 gives the key "Cover Art (Front)", which ape_cover_type()
    // turns back into 3.
    const std::string_view name = picture.type >= 0 && picture.type < static_cast<int>(kApeCoverNames.size())
                                      ? kApeCoverNames[static_cast<size_t>(picture.type)]
                                      : kApeCoverNames[0];
    const std::string key = "Cover Art (" + std::string(name) + ")";
    // The value is the description, a NUL and the picture bytes.
    ByteVector value = bytes_of(picture.description);
    value.append('\0');
    value.append(bytes_of(picture.data));
    // The `true` marks the item as binary, and list_pictures() skips cover items that are not.
    tag.ape->setItem(key.c_str(), TagLib::APE::Item(key.c_str(), value, true));
  }
  return std::nullopt;
}

// For FLAC the file's picture blocks come first, then pictures held in the comment. The bytes are
// copied, so the result stays valid after the tag changes or the file closes.
std::vector<CoverPicture> list_pictures(const TargetTag& tag) {
  std::vector<CoverPicture> pictures;
  if (tag.id3v2) {
    for (TagLib::ID3v2::Frame* frame : tag.id3v2->frameList("APIC")) {
      if (auto* p = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame)) {
        pictures.push_back({static_cast<int>(p->type()), to_utf8(p->mimeType()), to_utf8(p->description()),
                            string_of(p->picture())});
      }
    }
  }
  if (tag.flac) {
    for (TagLib::FLAC::Picture* p : tag.flac->pictureList()) pictures.push_back(from_flac_picture(*p));
  }
  if (tag.xiph) {
    for (TagLib::FLAC::Picture* p : tag.xiph->pictureList()) pictures.push_back(from_flac_picture(*p));
  }
  if (tag.mp4 && tag.mp4->contains("covr")) {
    for (const TagLib::MP4::CoverArt& cover : tag.mp4->item("covr").toCoverArtList()) {
      // Reported as type 3, the type remove_pictures() asks about for MP4 covers.
      pictures.push_back({3, mp4_cover_mime(cover.format()), "", string_of(cover.data())});
    }
  }
  if (tag.ape) {
    for (const auto& [key, item] : tag.ape->itemListMap()) {
      const std::optional<int> type = ape_cover_type(key);
      if (!type || item.type() != TagLib::APE::Item::Binary) continue;
      const ByteVector value = item.binaryData();
      const int nul = value.find('\0');
      // The first NUL ends the description: with "abc", a NUL and 5 picture bytes, `nul` is 3 and
      // the data starts at index 4. Without a NUL the whole value is taken as picture data.
      const ByteVector data = nul < 0 ? value : value.mid(static_cast<unsigned int>(nul) + 1);
      // The MIME type is left empty because the item does not store one.
      pictures.push_back({*type, "", nul < 0 ? "" : string_of(value.mid(0, static_cast<unsigned int>(nul))),
                          string_of(data)});
    }
  }
  return pictures;
}

// The casts need `container` to match the file's class, as in find_target_tag(). Edits already
// made to the tag object are written even if `tag` holds no pointer, since TagLib saves from the
// file.
bool save_target(TagLib::File& file, ContainerKind container, const TargetTag& tag) {
  switch (container) {
    case ContainerKind::Mpeg:
    case ContainerKind::Aac:
      // A tag size of 0 makes TagLib pad with exactly 1024 bytes instead of reusing old padding.
      if (tag.id3v2) tag.id3v2->header()->setTagSize(0);
      // StripNone keeps the tags that are not being saved, and DoNotDuplicate stops TagLib from
      // copying fields between ID3v1 and ID3v2.
      return static_cast<TagLib::MPEG::File&>(file).save(TagLib::MPEG::File::ID3v2, TagLib::File::StripNone,
                                                         TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate);
    case ContainerKind::Wav:
      if (tag.id3v2) tag.id3v2->header()->setTagSize(0);
      return static_cast<TagLib::RIFF::WAV::File&>(file).save(TagLib::RIFF::WAV::File::ID3v2,
                                                              TagLib::File::StripNone, TagLib::ID3v2::v4);
    case ContainerKind::Aiff:
      if (tag.id3v2) tag.id3v2->header()->setTagSize(0);
      // TagLib's AIFF files have no tag but ID3v2, so there is nothing to select or strip.
      return static_cast<TagLib::RIFF::AIFF::File&>(file).save(TagLib::ID3v2::v4);
    default:
      // The call is virtual, so each remaining format saves in its own way.
      return file.save();
  }
}

}  // namespace vornelle
