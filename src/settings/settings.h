#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace vornelle {

// The plugin directory named by `initialize`, behind a reader-writer lock.
struct PluginDirSetting {
  std::shared_mutex lock;
  std::optional<std::string> value;
};

// The FFmpeg path named by `configure`, behind a mutual-exclusion lock. Code that takes both
// locks takes this one first.
struct FfmpegPathSetting {
  std::mutex lock;
  std::optional<std::string> value;
};

// The two process-wide settings, each created absent on first use (race-free) and kept
// until the library is unloaded. They are the plugin's only state.
PluginDirSetting& plugin_dir_setting();
FfmpegPathSetting& ffmpeg_path_setting();

// Returns a copy of the plugin directory, read under the shared lock.
std::optional<std::string> read_plugin_dir();

}  // namespace vornelle
