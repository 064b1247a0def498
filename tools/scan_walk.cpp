/*
 * Expands the given roots into a sorted list of files. A root that is a directory is searched with
 * a list of pending directories, and each entry is either queued, filtered into the result or
 * passed over. Paths that get a message are counted in the same result, and the stop flag is
 * checked between roots, directories and entries, so a stopped walk returns what it had found.
 */
#include "scan_walk.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/utf8.h"
#include "plugin_handle.h"

namespace vornelle::tools {
namespace {

namespace fs = std::filesystem;

// Keeps references to the filter and the flag, so both must outlive it.
class Walker {
 public:
  Walker(const std::function<bool(const std::string&)>& accept, const std::atomic<bool>& stop)
      : accept_(accept), stop_(stop) {}

  // Looks at the path itself first and then at its target, which tells a missing path from a link
  // whose target is missing.
  void root(const fs::path& path) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec || !fs::exists(own)) return problem(path, ec ? ec.message() : "no such file or directory");
    const fs::file_status target = fs::status(path, ec);
    if (ec || !fs::exists(target)) return problem(path, "dangling symbolic link");
    if (fs::is_directory(target)) return directory(path);
    if (!fs::is_regular_file(target)) return problem(path, "not a regular file or directory");
    if (named_in_utf8(path)) result_.files.push_back(path.string());
  }

  WalkResult take() {
    // Sorting sets the output order but removes no duplicates: a file reached through two roots is
    // listed twice.
    std::sort(result_.files.begin(), result_.files.end());
    return std::move(result_);
  }

 private:
  void directory(const fs::path& top) {
    std::vector<fs::path> pending{top};
    while (!pending.empty() && !stop_.load()) {
      const fs::path dir = std::move(pending.back());
      pending.pop_back();
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      // Opening and advancing report through the same ec, so one check after the loop covers both;
      // entries taken before a failure are kept.
      for (; !ec && it != fs::directory_iterator() && !stop_.load(); it.increment(ec)) entry(*it, pending);
      if (ec) problem(dir, "cannot read directory: " + ec.message());
    }
  }

  void entry(const fs::directory_entry& entry, std::vector<fs::path>& pending) {
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    if (fs::is_directory(own)) {
      // Every path below would contain the bad name, so the directory gets one message and is not
      // queued.
      if (named_in_utf8(entry.path(), " (nothing below it is scanned)")) pending.push_back(entry.path());
      return;
    }
    if (fs::is_symlink(own)) {
      const fs::file_status target = entry.status(ec);
      if (ec || !fs::exists(target)) return problem(entry.path(), "dangling symbolic link");
      if (!fs::is_regular_file(target)) return;  // links to directories are not entered
    } else if (!fs::is_regular_file(own)) {
      // Sockets, pipes and devices are skipped without a message or a count.
      return;
    }
    const std::string path = entry.path().string();
    // The filter runs first, so a bad name is reported only for a file that would have been taken.
    if (accept_(path) && named_in_utf8(entry.path())) result_.files.push_back(path);
  }

  bool named_in_utf8(const fs::path& path, const char* consequence = "") {
    if (is_valid_utf8(path.native())) return true;
    problem(path, std::string("name is not UTF-8 and cannot be passed to the plugin") + consequence);
    return false;
  }

  void problem(const fs::path& path, const std::string& what) {
    std::fprintf(stderr, "vornelle-scan: %s: %s\n", printable_path(path.string()).c_str(), what.c_str());
    ++result_.problems;
  }

  const std::function<bool(const std::string&)>& accept_;
  const std::atomic<bool>& stop_;
  WalkResult result_;
};

}  // namespace

WalkResult walk(const std::vector<fs::path>& roots, const std::function<bool(const std::string&)>& accept,
                const std::atomic<bool>& stop) {
  Walker walker(accept, stop);
  for (const fs::path& root : roots) {
    if (stop.load()) break;
    walker.root(root);
  }
  return walker.take();
}

}  // namespace vornelle::tools
