#include "extract/extract_metadata.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "common/file_extension.h"
#include "extract/cover_tag_stage.h"
#include "extract/description_stage.h"
#include "extract/fix_encoding.h"
#include "extract/probe_stage.h"
#include "lib/params.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

std::string repaired(const std::string& text) { return fix_encoding(text); }

void store_texts(const TagTexts& texts, Json& record) {
  const std::array<std::pair<const char*, const std::optional<std::string>*>, 4> fields{{
      {"title", &texts.title},
      {"artist", &texts.artist},
      {"album", &texts.album},
      {"genre", &texts.genre},
  }};
  for (const auto& [key, text] : fields) {
    if (*text) record[key] = repaired(**text);
  }
  if (texts.comment) {
    std::string comment = repaired(*texts.comment);
    record["description"] = comment;
    record["comment"] = std::move(comment);
  }
}

}  // namespace

MethodResult extract_metadata(const Json& params) {
  const std::string* file_path = string_param(params, "file_path");
  if (file_path == nullptr) return ErrorMessage{"Missing file_path"};
  const bool extract_cover = bool_param(params, "extract_cover").value_or(true);

  Json record = Json::object();
  record["format"] = lower_file_extension(*file_path);
  record["duration"] = 0.0;

  // One parse serves the texts and, when covers are wanted, the cover tag stage's picture. A
  // cover already beside the file (a rescan) is what the stage reports then, so the picture
  // need only be there: its bytes are not read.
  std::optional<std::string> existing_cover;
  if (extract_cover) existing_cover = cover_beside(*file_path);
  const Pictures pictures = !extract_cover ? Pictures::Skip : existing_cover ? Pictures::Presence : Pictures::Bytes;
  const std::optional<TagReadResult> tags = read_tags(*file_path, pictures);
  if (tags) {
    record["duration"] = tags->duration_seconds;
    if (tags->has_primary_tag) store_texts(tags->texts, record);
  }

  bool cover_found = false;
  if (extract_cover) {
    // Both branches are lvalues of one type, so the picture is passed on, not copied.
    const std::optional<TagPicture> no_picture;
    cover_found = run_cover_tag_stage(*file_path, tags ? tags->first_picture : no_picture, existing_cover, record);
  }
  run_probe_stage(*file_path, extract_cover, cover_found, record);
  clean_description(record);
  return record;
}

}  // namespace vornelle
