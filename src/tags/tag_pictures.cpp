/*
 * Turns the cover images TagLib has parsed from ID3v2, FLAC, Xiph, MP4 and APE tags into a
 * TagPicture. The exported functions decide which stored image wins, and the local helpers build
 * the result from it. The returned bytes hold their own reference to TagLib's buffer, so a picture
 * may outlive the tag and file it came from. No lookup checks the image size, so a picture with
 * empty data still counts as found.
 */
#include "tags/tag_pictures.h"

#include <string_view>

#include <taglib/attachedpictureframe.h>
#include <taglib/flacpicture.h>
#include <taglib/mp4coverart.h>

namespace vornelle {
namespace {

// TagLib's byte vectors share their buffer when copied, so the copy kept here costs no bytes.
PictureBytes bytes_of(const TagLib::ByteVector& data) {
  // The vector is const so that data() picks the overload that does not detach, which would copy
  // the shared buffer.
  auto owner = std::make_shared<const TagLib::ByteVector>(data);
  return PictureBytes(owner, std::string_view(owner->data(), owner->size()));
}

TagPicture from_flac_picture(const TagLib::FLAC::Picture& picture) {
  return {picture.mimeType().to8Bit(true), bytes_of(picture.data())};
}

std::optional<TagPicture> first_of(const TagLib::List<TagLib::FLAC::Picture*>& pictures) {
  for (const TagLib::FLAC::Picture* picture : pictures) {
    if (picture != nullptr) return from_flac_picture(*picture);
  }
  return std::nullopt;
}

std::optional<std::string> mime_of_mp4_format(TagLib::MP4::CoverArt::Format format) {
  switch (format) {
    case TagLib::MP4::CoverArt::JPEG:
      return "image/jpeg";
    case TagLib::MP4::CoverArt::PNG:
      return "image/png";
    case TagLib::MP4::CoverArt::BMP:
      return "image/bmp";
    case TagLib::MP4::CoverArt::GIF:
      return "image/gif";
    case TagLib::MP4::CoverArt::Unknown:
      return std::nullopt;  // only the bytes can tell
  }
  return std::string();  // a code that names no image type this plugin knows
}

std::optional<TagPicture> ape_picture(const TagLib::APE::Item& item) {
  if (item.type() != TagLib::APE::Item::Binary) return std::nullopt;
  const TagLib::ByteVector value = item.binaryData();
  const int nul = value.find('\0');
  // For "a.jpg", a NUL and the image, nul is 5 and the image starts at 6. Without a NUL the whole
  // value is taken as the image.
  const TagLib::ByteVector data = nul < 0 ? value : value.mid(static_cast<unsigned int>(nul) + 1);
  return TagPicture{std::nullopt, bytes_of(data)};
}

}  // namespace

std::optional<TagPicture> first_id3v2_picture(const TagLib::ID3v2::Tag& tag) {
  const TagLib::ID3v2::FrameListMap& frames = tag.frameListMap();
  const auto it = frames.find("APIC");
  if (it == frames.end()) return std::nullopt;
  for (const TagLib::ID3v2::Frame* frame : it->second) {
    const auto* picture = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*>(frame);
    // The cast gives null for a frame TagLib kept as another class, and the search moves on to the
    // next one.
    if (picture != nullptr) return TagPicture{picture->mimeType().to8Bit(true), bytes_of(picture->picture())};
  }
  return std::nullopt;
}

std::optional<TagPicture> first_flac_picture(TagLib::FLAC::File& file) {
  if (std::optional<TagPicture> block = first_of(file.pictureList())) return block;
  // xiphComment() returns null when the file has no comment, so presence is checked before the
  // dereference.
  if (file.hasXiphComment()) return first_xiph_picture(*file.xiphComment());
  return std::nullopt;
}

std::optional<TagPicture> first_xiph_picture(TagLib::Ogg::XiphComment& tag) {
  std::optional<TagPicture> picture = first_of(tag.pictureList());
  // TagLib gives an old COVERART field the MIME text "image/", which names no type.
  if (picture && picture->mime_type == "image/") picture->mime_type.reset();
  return picture;
}

std::optional<TagPicture> first_mp4_picture(const TagLib::MP4::Tag& tag) {
  if (!tag.contains("covr")) return std::nullopt;
  const TagLib::MP4::CoverArtList covers = tag.item("covr").toCoverArtList();
  if (covers.isEmpty()) return std::nullopt;
  const TagLib::MP4::CoverArt& cover = covers.front();
  return TagPicture{mime_of_mp4_format(cover.format()), bytes_of(cover.data())};
}

std::optional<TagPicture> first_ape_picture(const TagLib::APE::Tag& tag) {
  const TagLib::APE::ItemListMap& items = tag.itemListMap();
  // TagLib keys its APE items by upper-cased name, so both lookups use capitals.
  const auto front = items.find("COVER ART (FRONT)");
  if (front != items.end()) {
    // A front cover that is not binary does not end the search; the loop below meets it again and
    // passes over it the same way.
    if (std::optional<TagPicture> picture = ape_picture(front->second)) return picture;
  }
  for (const auto& [key, item] : items) {
    if (!key.startsWith("COVER ART (")) continue;
    if (std::optional<TagPicture> picture = ape_picture(item)) return picture;
  }
  return std::nullopt;
}

}  // namespace vornelle
