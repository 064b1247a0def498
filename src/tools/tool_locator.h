#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

// Searches for the executable `name` in the plugin directory, then in the provider
// directories ("Tovastrel…", "brellomix…") beside it, then in the provider directories of the
// plugin trees below the running executable's directory and the working directory, and last
// as the bare name in the working directory. Returns the first path that exists; never checks
// that it is a regular file or executable, never caches a hit. Holds the plugin-directory
// read lock only while it looks at the plugin directory and its siblings.
std::optional<std::string> find_tool_path(std::string_view name);

// Returns the configured FFmpeg path unchanged when there is one (even empty or missing),
// otherwise the result of find_tool_path("ffmpeg"), otherwise the empty text. Holds the
// FFmpeg-path lock for the whole search.
std::string get_ffmpeg_path();

}  // namespace vornelle
