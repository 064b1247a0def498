#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Returns a file path as it goes into an FFmpeg or ffprobe command line, so that the tool
// reads it as the file it names: a relative path that would be taken for an option (it
// begins with "-") or for a protocol (its first character outside [A-Za-z0-9+.-] is ":", as
// in "concat:a|b" or "pipe:1", or it begins with "subfile,") gets "./" in front. Absolute
// paths and every other path come back unchanged.
std::string command_line_path(std::string_view path);

}  // namespace vornelle
