#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vornelle::tools {

// What a walk found: the files to scan, sorted, and how many paths it had to pass over with a
// line on standard error (missing, unreadable, dangling link, name not UTF-8).
struct WalkResult {
  std::vector<std::string> files;
  size_t problems = 0;
};

// Walks each root (a directory or a file). Files named as roots are always taken; files found
// below a directory are taken when `accept` says so. Symbolic links to files are followed,
// links to directories are not, so link loops cannot recur. Stops early once `stop` is set.
WalkResult walk(const std::vector<std::filesystem::path>& roots,
                const std::function<bool(const std::string&)>& accept, const std::atomic<bool>& stop);

}  // namespace vornelle::tools
