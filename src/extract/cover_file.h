#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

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
