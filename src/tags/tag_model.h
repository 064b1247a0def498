#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tags/container_kind.h"

namespace vornelle {

// The text fields a write can set.
enum class TagField { Title, Artist, Album, Genre, Comment };

// A picture as a tag holds it: the ID3v2 picture type code, MIME type, description, bytes.
struct CoverPicture {
  int type = 3;
  std::string mime_type;
  std::string description;
  std::string data;
};

// One audio file opened for one write: the file read into TagLib over a staging stream, the
// tag being written, and the save that puts the staged result on disk only once it has been
// read back and found to hold what was set. Nothing on disk changes before save().
class TagModel {
 public:
  // Opens `path` for reading (the container kind comes from the extension alone; an unknown
  // extension fails only at read()). Waits for the file's writer lock, which the model holds
  // until it is destroyed, and first rolls back a commit that a dead writer left unfinished.
  // Returns the model or the system's error text.
  static std::variant<std::unique_ptr<TagModel>, std::string> open(const std::string& path);
  ~TagModel();
  TagModel(const TagModel&) = delete;
  TagModel& operator=(const TagModel&) = delete;

  // Reads the file with its tags (lenient), or, with `with_tags` false, reads only its
  // structure, so that the tag of the target kind starts out empty. Returns the error text on
  // failure: "No format could be determined from the provided file" for an unknown
  // extension, the system's text for an unreadable file, or a sentence naming the problem
  // with the content.
  std::optional<std::string> read(bool with_tags);

  // Makes the model's tag of `kind` the target of later edits when the file holds one.
  bool find_tag(TagKind kind);

  // Adds an empty tag of `kind` and makes it the target; does nothing when the container
  // cannot hold that kind (then find_tag stays false).
  void add_tag(TagKind kind);

  // Replaces every item of the field in the target tag by one item holding `value`.
  void set_field(TagField field, const std::string& value);

  // The same for a value that outlives save(), such as a parameter of the call: the model
  // then checks the saved tag against it in place, holding no copy of a text that may run to
  // hundreds of megabytes.
  void set_field_borrowed(TagField field, const std::string& value);

  // Removes from the target tag every picture whose type satisfies `remove`.
  void remove_pictures(const std::function<bool(int type)>& remove);

  // Adds a picture at the end of the target tag's pictures.
  void add_picture(const CoverPicture& picture);

  // Saves the target tag into the file, touching no other tag. Returns the error text on
  // failure, in which case the file on disk is exactly as it was; a file that another program
  // changed or replaced since the read fails with "The file changed on disk after it was read".
  std::optional<std::string> save();

  struct State;

 private:
  explicit TagModel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vornelle
