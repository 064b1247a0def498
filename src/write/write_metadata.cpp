#include "write/write_metadata.h"

#include <sys/stat.h>

#include <array>
#include <variant>

#include "lib/json_text.h"
#include "lib/params.h"
#include "tags/container_kind.h"
#include "tags/tag_model.h"
#include "tags/tag_reader.h"
#include "write/cover_embedding.h"
#include "write/diagnostic_log.h"
#include "common/file_extension.h"

namespace vornelle {
namespace {

// The Params line shows values up to this size whole and longer ones abridged, so that it never
// holds a second copy of a parameter of hundreds of megabytes.
constexpr size_t kLongestLoggedParam = 1 << 20;

struct TargetKind {
  TagKind kind;
  const char* name;
};

// The tag kind a write goes to, by extension. Musepack files get their APE tag: the ID3v2
// tag TagLib would create there is never saved, and the call would report a write that did
// not happen.
TargetKind target_kind_for(std::string_view extension) {
  if (extension == "m4a" || extension == "mp4" || extension == "m4b") return {TagKind::Mp4Ilst, "Mp4Ilst"};
  if (extension == "flac" || extension == "opus" || extension == "ogg") {
    return {TagKind::VorbisComments, "VorbisComments"};
  }
  if (extension == "ape" || extension == "mpc" || extension == "mp+" || extension == "mpp") {
    return {TagKind::Ape, "Ape"};
  }
  return {TagKind::Id3v2, "Id3v2"};
}

struct FieldParam {
  const char* key;
  TagField field;
  const char* label;  // nullptr: the value is not logged
};

constexpr std::array<FieldParam, 5> kFieldParams{{
    {"title", TagField::Title, "title"},
    {"artist", TagField::Artist, "artist"},
    {"album", TagField::Album, "album"},
    {"genre", TagField::Genre, "genre"},
    {"description", TagField::Comment, nullptr},
}};

// Whether extraction reads, or may read, any text or picture from the file's primary tag. A
// read that failed on an I/O error or a budget says nothing about the tag, so it counts as
// readable: the old tag is then kept, never replaced on a guess.
bool primary_tag_has_readable_items(const std::string& path) {
  ReadExplanation why;
  const std::optional<TagReadResult> read = read_tags(path, Pictures::Presence, &why);
  if (why.outcome == "unreadable" || why.outcome == "budget exceeded") return true;
  if (!read || !read->has_primary_tag) return false;
  const TagTexts& t = read->texts;
  return t.title || t.artist || t.album || t.genre || t.comment || read->first_picture;
}

}  // namespace

MethodResult write_metadata(const Json& params) {
  const std::string* file_path = string_param(params, "file_path");
  if (!file_path) return ErrorMessage{"Missing file_path"};
  const std::string& path = *file_path;

  struct stat st;
  if (holds_nul(path) || ::stat(path.c_str(), &st) != 0) {
    log_line({"File not found: ", path});
    return ErrorMessage{"File not found: " + path};
  }
  log_line({"Writing metadata to: ", path});
  log_line({"Params: ", write_json_abridged(params, kLongestLoggedParam)});

  auto opened = TagModel::open(path);
  if (auto* error = std::get_if<std::string>(&opened)) {
    log_line("Failed to open file: " + *error);
    return ErrorMessage{"Failed to open file: " + *error};
  }
  std::unique_ptr<TagModel> model = std::move(std::get<std::unique_ptr<TagModel>>(opened));

  if (const std::optional<std::string> relaxed_error = model->read(true)) {
    log_line("Failed to read file tags with Relaxed mode: " + *relaxed_error);
    log_line("Attempting to read without tags...");
    model.reset();
    auto reopened = TagModel::open(path);
    if (auto* error = std::get_if<std::string>(&reopened)) return ErrorMessage{"Failed to reopen file: " + *error};
    model = std::move(std::get<std::unique_ptr<TagModel>>(reopened));
    if (const std::optional<std::string> tagless_error = model->read(false)) {
      return ErrorMessage{"Failed to read file (even without tags): " + *tagless_error};
    }
    // Going on would replace the tag with one holding only this call's values: right when
    // nothing of the old tag can be read, data loss when extraction still reads items of it.
    if (primary_tag_has_readable_items(path)) {
      log_line("The tag still holds readable items: not replacing it");
      return ErrorMessage{"Failed to read file tags with Relaxed mode: " + *relaxed_error};
    }
    log_line("Successfully read file structure (tags ignored/cleared)");
  }

  const TargetKind target = target_kind_for(lower_file_extension(path));
  if (!model->find_tag(target.kind)) {
    log_line(std::string("Creating new tag of type: ") + target.name);
    model->add_tag(target.kind);
    if (!model->find_tag(target.kind)) return ErrorMessage{"Failed to get tag"};
  }

  for (const FieldParam& param : kFieldParams) {
    const std::string* value = string_param(params, param.key);
    if (!value) continue;
    if (param.label) {
      log_line({"Setting ", param.label, ": ", *value});
    } else {
      log_line("Setting comment/description");
    }
    model->set_field_borrowed(param.field, *value);  // the parameters outlive the model
  }

  if (const std::string* cover = string_param(params, "cover_path")) {
    if (std::optional<ErrorMessage> error = embed_cover(*model, *cover, path)) return std::move(*error);
  }

  if (const std::optional<std::string> save_error = model->save()) {
    log_line("Failed to save tags: " + *save_error);
    return ErrorMessage{"Failed to save tags: " + *save_error};
  }
  log_line("Metadata saved successfully");
  return Json{{"status", "success"}};
}

}  // namespace vornelle
