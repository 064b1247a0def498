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

// Returns the path of the first existing "cover.<ext>" in the directory, trying jpg, jpeg,
// png, webp, gif, tiff and bmp in that order; any kind of file-system object counts and
// symbolic links are followed.
std::optional<std::string> find_existing_cover(std::string_view directory);

// Writes the bytes to a new temporary file in `directory` and renames it to `target` only
// when every byte was written; on failure removes the temporary file and returns false, so
// that no partial picture is ever left at `target`.
bool write_file_atomically(std::string_view directory, const std::string& target, std::string_view bytes);

// Creates an empty, uniquely named temporary file in `directory` for a child process to write
// into and returns its path, or nothing when it cannot be created.
std::optional<std::string> create_temporary_file(std::string_view directory, std::string_view suffix);

}  // namespace vornelle
