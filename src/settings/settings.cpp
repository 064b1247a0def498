/*
 * Keeps each setting in a function-local static and hands out references, so direct users must
 * take the lock themselves.
 */
#include "settings/settings.h"

namespace vornelle {

PluginDirSetting& plugin_dir_setting() {
  static PluginDirSetting setting;
  return setting;
}

FfmpegPathSetting& ffmpeg_path_setting() {
  static FfmpegPathSetting setting;
  return setting;
}

std::optional<std::string> read_plugin_dir() {
  PluginDirSetting& setting = plugin_dir_setting();
  std::shared_lock guard(setting.lock);
  // The copy is complete before guard is released.
  return setting.value;
}

}  // namespace vornelle
