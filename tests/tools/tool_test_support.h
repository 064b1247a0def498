#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "settings/settings.h"
#include "support/test_support.h"

namespace vornelle::test {

// Clears both settings for the length of a test and puts the earlier values back after it.
class SettingsScope {
 public:
  SettingsScope() {
    plugin_dir_ = std::exchange(plugin_dir_setting().value, std::nullopt);
    ffmpeg_path_ = std::exchange(ffmpeg_path_setting().value, std::nullopt);
  }
  ~SettingsScope() {
    plugin_dir_setting().value = plugin_dir_;
    ffmpeg_path_setting().value = ffmpeg_path_;
  }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

 private:
  std::optional<std::string> plugin_dir_;
  std::optional<std::string> ffmpeg_path_;
};

// Makes `dir` the working directory until the end of the scope.
class WorkingDirectoryScope {
 public:
  explicit WorkingDirectoryScope(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectoryScope() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingDirectoryScope(const WorkingDirectoryScope&) = delete;
  WorkingDirectoryScope& operator=(const WorkingDirectoryScope&) = delete;

 private:
  std::filesystem::path previous_;
};

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, std::string_view body) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// Number of descriptors open in this process.
inline int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace vornelle::test
