/*
 * Cleans a record's description and fills the credit fields from the cleaned text. A description
 * that is blank, or that cleans to nothing as "<b></b>" does, leaves the whole record unchanged.
 */
#include "extract/description_stage.h"

#include <string>
#include <utility>

#include "common/text.h"
#include "extract/description_credits.h"
#include "extract/description_markup.h"

namespace vornelle {

void clean_description(Json& record) {
  if (!record.is_object()) return;
  const auto found = record.find("description");
  if (found == record.end() || !found->is_string()) return;
  const std::string& raw = found->get_ref<const std::string&>();
  if (trim_white_space(raw).empty()) return;
  std::string cleaned = clean_description_markup(raw);
  if (cleaned.empty()) return;

  const auto artist = record.find("artist");
  // Copied before any key is inserted below, so the comparison does not rest on the iterator
  // staying valid. An artist that is not a string counts as empty.
  const std::string current_artist =
      artist != record.end() && artist->is_string() ? artist->get<std::string>() : std::string();

  const std::optional<std::string> author = find_credit(cleaned, kAuthorLabels);
  if (author && !author->empty()) record["album_artist"] = *author;
  const std::optional<std::string> narrator = find_credit(cleaned, kNarratorLabels);
  if (narrator && !narrator->empty()) {
    record["narrator"] = *narrator;
    const std::string_view trimmed_artist = trim_white_space(current_artist);
    // With narrator "Li", an artist " Li " becomes "Li", while "Wang" stays.
    if (trimmed_artist.empty() || trimmed_artist == *narrator) record["artist"] = *narrator;
  }
  // Last, as the credits above are read from it.
  record["description"] = std::move(cleaned);
}

}  // namespace vornelle
