/*
 * Stores a cover path for a media file, taking the cover already beside it or else writing out the
 * picture from its tag. The shorter stage overload looks the directory up and hands the result to
 * the longer one, which reports that path or picks an extension, drafts the bytes and publishes
 * them. "cover_url" is set only just before returning true, so a false return leaves the record as
 * it was.
 */
#include "extract/cover_tag_stage.h"

#include <array>
#include <utility>

#include "common/paths.h"
#include "extract/cover_file.h"
#include "lib/params.h"

namespace vornelle {
namespace {

// Only text is folded, so lower must already be lower case: "Image/PNG" matches "image/png", but
// not the other way round.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

std::string extension_for_mime(std::string_view mime) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable{{
      {"image/png", "png"},
      {"image/jpeg", "jpg"},
      {"image/jpg", "jpg"},
      {"image/tiff", "tiff"},
      {"image/bmp", "bmp"},
      {"image/gif", "gif"},
  }};
  for (const auto& [name, extension] : kTable) {
    if (equals_ignoring_ascii_case(mime, name)) return std::string(extension);
  }
  return "jpg";
}

std::string extension_for_bytes(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return "png";
  if (data.starts_with("\xFF\xD8")) return "jpg";
  // The lengths are explicit because both signatures hold a NUL, where a bare literal would end:
  // the second would shrink to "MM" and match other data.
  if (data.starts_with(std::string_view("II\x2A\x00", 4)) || data.starts_with(std::string_view("MM\x00\x2A", 4))) {
    return "tiff";
  }
  if (data.starts_with("BM")) return "bmp";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "gif";
  return "jpg";
}

}  // namespace

std::string cover_extension(const TagPicture& picture) {
  // Stored MIME text wins without a look at the bytes: PNG data labelled "image/webp" gets jpg.
  return picture.mime_type ? extension_for_mime(*picture.mime_type) : extension_for_bytes(picture.data);
}

namespace {

// An empty picture is no cover: writing it would leave an empty cover.jpg that every later
// extraction in the directory reports.
bool holds_cover(const std::optional<TagPicture>& picture) { return picture && !picture->data.empty(); }

}  // namespace

std::optional<std::string> cover_beside(std::string_view file_path) {
  // A path holding a NUL names no file, and no directory to write a cover into.
  if (holds_nul(file_path)) return std::nullopt;
  const std::optional<std::string> directory = parent_directory(file_path);
  if (!directory) return std::nullopt;
  return find_existing_cover(*directory);
}

bool run_cover_tag_stage(std::string_view file_path, const std::optional<TagPicture>& first_picture, Json& record) {
  // The directory is consulted only for a picture.
  if (!holds_cover(first_picture)) return false;
  return run_cover_tag_stage(file_path, first_picture, cover_beside(file_path), record);
}

bool run_cover_tag_stage(std::string_view file_path, const std::optional<TagPicture>& first_picture,
                         const std::optional<std::string>& existing_cover, Json& record) {
  if (!holds_cover(first_picture) || holds_nul(file_path)) return false;
  const std::optional<std::string> directory = parent_directory(file_path);
  if (!directory) return false;
  if (existing_cover) {
    record["cover_url"] = *existing_cover;
    return true;
  }
  std::optional<CoverDraft> draft = CoverDraft::create(*directory, cover_extension(*first_picture));
  // On failure the draft is destroyed unpublished, which removes its temporary file if it has a
  // name.
  if (!draft || !draft->write_all(first_picture->data)) return false;
  std::optional<std::string> cover = draft->publish();
  if (!cover) return false;
  record["cover_url"] = *std::move(cover);
  return true;
}

}  // namespace vornelle
