#pragma once

#include <optional>
#include <string>

namespace vornelle::tools {

// A result text and status code as plugin_invoke returned them.
struct Reply {
  int status = 0;
  std::optional<std::string> text;
};

// The plugin loaded the way a host loads it. plugin_invoke may be called from many threads.
class PluginHandle {
 public:
  // Loads `library`: a path relative to the working directory (a bare file name included,
  // which dlopen alone would look up on the system's library path), or, when empty, the
  // libvornelle.so beside the running program, else the installed one. On failure returns
  // nothing and sets `error`.
  static std::optional<PluginHandle> load(const std::string& library, std::string& error);

  Reply call(const char* method, const std::string& params) const;

  // The absolute path that was loaded, and the directory a host would pass to initialize.
  const std::string& path() const { return path_; }
  std::string directory() const;

 private:
  using InvokeFn = int (*)(const char*, const char*, char**);
  using FreeFn = void (*)(char*);
  std::string path_;
  InvokeFn invoke_ = nullptr;
  FreeFn release_ = nullptr;
};

// The directory of the running program.
std::string program_directory();

// Lines for --version: the tool's and the library's version, TagLib's, and the first line of
// `ffprobe -version` for the ffprobe that the plugin's own search finds from `plugin_dir`.
// `plugin` is null when the library could not be loaded, and `load_error` then says why.
std::string version_report(const char* tool, const PluginHandle* plugin, const std::string& load_error);

// A path as a JSON string; nothing when it is not UTF-8 and so cannot be passed to the plugin.
std::optional<std::string> json_string(const std::string& text);

// A path for a message: bytes that are not UTF-8 are shown as \xNN.
std::string printable_path(const std::string& path);

}  // namespace vornelle::tools
