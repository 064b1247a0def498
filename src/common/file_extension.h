#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

// Returns the last component of a `/`-separated path, ignoring trailing separators and
// trailing "." components; nothing when there is none (empty path, "/", a final "..").
std::optional<std::string_view> file_name_of(std::string_view path);

// Returns the text after the last full stop of the path's file name, as written. It is empty
// when the name has no full stop, when its only full stop is its first character, and when
// the full stop is its last character.
std::string_view file_extension(std::string_view path);

// Returns file_extension(path) lower-cased by the full Unicode lower-case mapping.
std::string lower_file_extension(std::string_view path);

}  // namespace vornelle
