/*
 * Handles the host's setup calls and its simple queries about files. The two setters write the
 * process-wide settings under their locks, and other code reads them from there. The remaining
 * handlers touch no shared state, and only detect can return an error.
 */
#include "settings/host_queries.h"

#include <array>
#include <string_view>

#include "common/file_extension.h"
#include "lib/params.h"
#include "settings/settings.h"

namespace vornelle {

MethodResult initialize(const Json& params) {
  if (const std::string* path = string_param(params, "plugin_path")) {
    // The copy, which may allocate, is made before the lock is taken, so the lock covers just a
    // move. Without a string parameter the earlier setting stays.
    std::string copy = *path;
    PluginDirSetting& setting = plugin_dir_setting();
    std::unique_lock guard(setting.lock);
    setting.value = std::move(copy);
  }
  return Json{{"status", "initialized"}};
}

MethodResult configure(const Json& params) {
  if (const std::string* path = string_param(params, "ffmpeg_path")) {
    std::string copy = *path;
    FfmpegPathSetting& setting = ffmpeg_path_setting();
    std::lock_guard guard(setting.lock);
    setting.value = std::move(copy);
  }
  return Json{{"status", "configured"}};
}

MethodResult detect(const Json& params) {
  const std::string* path = string_param(params, "file_path");
  if (path == nullptr) return ErrorMessage{"Missing file_path"};
  static constexpr std::array<std::string_view, 9> kSupported{"m4a", "mp4", "wma", "ape", "wav",
                                                              "ogg", "aac", "flac", "opus"};
  // Matching is by exact bytes, so entries in kSupported must be lower case and without a dot.
  const std::string extension = lower_file_extension(*path);
  bool supported = false;
  for (const std::string_view candidate : kSupported) supported = supported || candidate == extension;
  return Json{{"is_supported", supported}};
}

MethodResult get_metadata_read_size(const Json&) { return Json{{"size", 1048576}}; }

MethodResult get_decryption_plan(const Json&) {
  return Json{{"segments", Json::array({Json{{"type", "plain"}, {"offset", 0}, {"length", -1}}})},
              {"total_size", nullptr}};
}

}  // namespace vornelle
