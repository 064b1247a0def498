#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

// Returns the parent directory of a path, taken from the text alone: "a/b/c.mp3" gives
// "a/b", a bare name gives "" (the current directory), "/c.mp3" gives "/". An empty path
// and a root have no parent.
std::optional<std::string> parent_directory(std::string_view path);

// Joins a directory (possibly "", the current directory) and a file name.
std::string join_path(std::string_view directory, std::string_view name);

}  // namespace vornelle
