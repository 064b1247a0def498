#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tags/tag_model.h"

namespace vornelle::test {

// `bytes` bytes of text with two- and four-byte characters.
inline std::string long_text(size_t bytes, char letter = 'a') {
  std::string text;
  text.reserve(bytes);
  while (text.size() + 7 <= bytes) text += std::string(1, letter) + "\xC3\xA9\xF0\x9F\x98\x80";
  while (text.size() < bytes) text += letter;
  return text;
}

// Saves the fields (each with `field` and `value`) into the file's tag of `kind`, made when
// the file has none, through the model, with `picture` added when given; returns the error
// text, or "" on success.
template <typename FieldValue>
std::string model_save(const std::string& path, TagKind kind, const std::vector<FieldValue>& fields,
                       const CoverPicture* picture = nullptr) {
  auto opened = TagModel::open(path);
  if (auto* error = std::get_if<std::string>(&opened)) return *error;
  TagModel& model = *std::get<std::unique_ptr<TagModel>>(opened);
  if (auto error = model.read(true)) return *error;
  if (!model.find_tag(kind)) model.add_tag(kind);
  for (const FieldValue& f : fields) model.set_field(f.field, f.value);
  if (picture != nullptr) model.add_picture(*picture);
  return model.save().value_or("");
}

}  // namespace vornelle::test
