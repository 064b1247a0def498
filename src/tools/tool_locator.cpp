/*
 * Finds a helper executable on disk by testing candidate paths for existence, where the first hit
 * ends the search. find_tool_path asks search_plugin_dir, then search_plugin_trees, then tries the
 * bare name; both searches hand directories to scan_providers. get_ffmpeg_path goes through this
 * chain only when no path is configured. It then holds the FFmpeg-path lock while
 * search_plugin_dir takes the plugin-directory lock, so code that needs both must take them in
 * that order.
 */
#include "tools/tool_locator.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/paths.h"
#include "common/utf8.h"
#include "settings/settings.h"

namespace vornelle {
namespace {

constexpr std::array<std::string_view, 2> kProviderPrefixes{"Tovastrel", "brellomix"};

struct DirCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Any kind of object counts, and symbolic links are followed.
bool path_exists(const std::string& path) {
  struct stat st;
  // Every stat failure counts as absence, including a dangling link or a parent directory that may
  // not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_provider_prefix(std::string_view name) {
  // A name that is not valid UTF-8 is passed over even when its first bytes match a prefix.
  if (!is_valid_utf8(name)) return false;
  for (const std::string_view prefix : kProviderPrefixes) {
    // The comparison is case-sensitive and open-ended: "brellomix-2" matches, "Brellomix" does
    // not.
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Looks through the provider directories listed in `directory`, in listing order, for
// P/name and then P/bin/name.
std::optional<std::string> scan_providers(const std::string& directory, std::string_view name) {
  // opendir opens its descriptor close-on-exec.
  const DirHandle dir(::opendir(directory.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    const std::string provider = join_path(directory, entry_name);
    // The name test runs first, so stat is spent only on entries that could be providers. A
    // symbolic link to a directory qualifies too.
    if (!has_provider_prefix(entry_name) || !is_directory(provider)) continue;
    for (std::string candidate : {join_path(provider, name), join_path(join_path(provider, "bin"), name)}) {
      if (path_exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> search_plugin_dir(std::string_view name) {
  PluginDirSetting& setting = plugin_dir_setting();
  std::shared_lock guard(setting.lock);
  if (!setting.value) return std::nullopt;
  // This is a reference into the guarded setting, not a copy, so the shared lock has to stay held
  // through the scan of the siblings below.
  const std::string& plugin_dir = *setting.value;
  // A text holding U+0000 names no directory; cut at the NUL it would name another one.
  if (plugin_dir.find('\0') != std::string::npos) return std::nullopt;
  std::string own = join_path(plugin_dir, name);
  if (path_exists(own)) return own;
  // The parent's listing includes the plugin directory itself, so if its own name carries a
  // provider prefix, its "bin" is searched here as well.
  if (const std::optional<std::string> parent = parent_directory(plugin_dir)) return scan_providers(*parent, name);
  return std::nullopt;
}

std::optional<std::string> executable_directory() {
  std::array<char, PATH_MAX> buffer;
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink adds no terminator and cuts a long target silently, so a result that fills the buffer
  // may be incomplete and is refused.
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return std::nullopt;
  return parent_directory(std::string_view(buffer.data(), static_cast<size_t>(length)));
}

std::optional<std::string> working_directory() {
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer is too small, and it doubles until the path fits; any other error
    // gives up.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

std::optional<std::string> search_plugin_trees(std::string_view name) {
  std::vector<std::string> bases;
  // A base that cannot be determined is left out, and the search goes on with the other one.
  if (std::optional<std::string> dir = executable_directory()) bases.push_back(std::move(*dir));
  if (std::optional<std::string> dir = working_directory()) bases.push_back(std::move(*dir));
  // All four trees of the executable's directory come before those of the working directory. With
  // base "/a/b/bin", the last tree resolves to "/a/plugins".
  for (const std::string& base : bases) {
    // The ".." components stay in the text: the result names the path as it was searched.
    const std::array<std::string, 4> trees{
        join_path(base, "plugins"),
        join_path(base, "backend/plugins"),
        join_path(base, "kadrimo/backend/plugins"),
        join_path(base, "../../plugins"),
    };
    for (const std::string& tree : trees) {
      // Most trees are missing, and a failed stat costs less than a failed open.
      if (!path_exists(tree)) continue;
      if (std::optional<std::string> hit = scan_providers(tree, name)) return hit;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_tool_path(std::string_view name) {
  std::optional<std::string> hit = search_plugin_dir(name);
  if (!hit) hit = search_plugin_trees(name);
  // No PATH lookup happens here, and the hit stays relative, so it holds only while the working
  // directory is unchanged.
  if (!hit && path_exists(std::string(name))) hit = std::string(name);
  if (hit) return to_valid_utf8(*hit);
  return std::nullopt;
}

std::string get_ffmpeg_path() {
  FfmpegPathSetting& setting = ffmpeg_path_setting();
  std::lock_guard guard(setting.lock);
  if (setting.value) return *setting.value;
  return find_tool_path("ffmpeg").value_or(std::string());
}

}  // namespace vornelle
