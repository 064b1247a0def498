/*
 * Loads the plugin library at run time, binds its two C entry points and passes calls through them
 * for the command-line tools. A PluginHandle comes from load, which either binds both functions or
 * returns nothing and fills in the error text. The version report also works without a handle: it
 * then prints that error and searches from the program's own directory. The last functions prepare
 * text and paths for output when their bytes may not be valid UTF-8.
 */
#include "plugin_handle.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <taglib/taglib.h>

#include "common/utf8.h"
#include "lib/json_text.h"
#include "settings/settings.h"
#include "tools/child_process.h"
#include "tools/tool_locator.h"

namespace vornelle::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVersionMark = "vornelle-library-version ";

// The version text that the library keeps behind its marker, read from the file itself.
std::string library_version(const std::string& library) {
  const int fd = ::open(library.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  struct stat info {};
  std::string version = "unknown";
  // mmap rejects a length of zero, so an empty file keeps "unknown".
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    const size_t size = static_cast<size_t>(info.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      const auto* bytes = static_cast<const char*>(map);
      const void* found = ::memmem(bytes, size, kVersionMark.data(), kVersionMark.size());
      if (found != nullptr) {
        const char* start = static_cast<const char*>(found) + kVersionMark.size();
        // The search for the closing NUL is limited to the bytes left in the mapping: with the
        // 25-byte marker at offset 100 of a 1000-byte file, the text starts at 125 and 875 bytes
        // are searched. Without a NUL, or with 64 or more characters before it, the version stays
        // "unknown".
        const char* end = static_cast<const char*>(std::memchr(start, '\0', size - (start - bytes)));
        if (end != nullptr && end - start < 64) version.assign(start, end);
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return version;
}

// The TagLib shared object this process has loaded, resolved to its versioned file name.
std::string loaded_taglib() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
        // Returning 0 moves on to the next loaded object and 1 ends the walk. The main program has
        // an empty name and is passed over; if nothing matches, `found` stays empty and the report
        // leaves the path out.
        if (name.find("/libtag.so") == std::string_view::npos) return 0;
        std::error_code ec;
        const fs::path real = fs::canonical(std::string(name), ec);
        *static_cast<std::string*>(out) = ec ? std::string(name) : real.string();
        return 1;
      },
      &found);
  return found;
}

}  // namespace

std::string program_directory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  // readlink does not terminate the text, so the length it returned sets the end.
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

std::optional<PluginHandle> PluginHandle::load(const std::string& library, std::string& error) {
  std::error_code ec;
  std::string requested = library;
  if (requested.empty()) {
    // A build tree keeps the library beside the tools; an installation in its plugin directory.
    requested = program_directory() + "/libvornelle.so";
    if (!fs::exists(requested, ec)) requested = VORNELLE_INSTALLED_PLUGIN;
  }
  PluginHandle handle;
  // An absolute path, so that dlopen opens this file and searches nowhere else.
  handle.path_ = fs::absolute(requested, ec).string();
  if (ec) handle.path_ = requested;
  // RTLD_NOW makes a missing function symbol fail here, with a message, instead of in the middle
  // of a later call. RTLD_LOCAL keeps the library's symbols from being used to resolve those of
  // libraries loaded later.
  void* lib = dlopen(handle.path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    error = "cannot load " + handle.path_ + ": " + (why != nullptr ? why : "unknown error");
    return std::nullopt;
  }
  handle.invoke_ = reinterpret_cast<InvokeFn>(dlsym(lib, "plugin_invoke"));
  handle.release_ = reinterpret_cast<FreeFn>(dlsym(lib, "plugin_free"));
  if (handle.invoke_ == nullptr || handle.release_ == nullptr) {
    error = handle.path_ + " does not export plugin_invoke and plugin_free";
    return std::nullopt;
  }
  return handle;
}

Reply PluginHandle::call(const char* method, const std::string& params) const {
  char* result = nullptr;
  Reply reply;
  reply.status = invoke_(method, params.c_str(), &result);
  if (result != nullptr) {
    // The text is copied before the buffer goes back through plugin_free, since the library
    // allocated it and must release it with its own allocator.
    reply.text = result;
    release_(result);
  }
  return reply;
}

std::string PluginHandle::directory() const {
  std::error_code ec;
  // Links are resolved first, so a library reached through a symbolic link gives the directory of
  // the real file. If that fails, the path is used as it was loaded.
  const fs::path real = fs::canonical(path_, ec);
  return (ec ? fs::path(path_) : real).parent_path().string();
}

std::string version_report(const char* tool, const PluginHandle* plugin, const std::string& load_error) {
  std::string report = std::string(tool) + " " VORNELLE_VERSION "\n";
  report += "library: " + (plugin ? plugin->path() + " " + library_version(plugin->path()) : load_error) + "\n";
  const std::string plugin_dir = plugin ? plugin->directory() : program_directory();
  // These numbers are fixed by the headers at compile time, while loaded_taglib names the object
  // in use at run time; the two can differ.
  report += "TagLib: " + std::to_string(TAGLIB_MAJOR_VERSION) + "." + std::to_string(TAGLIB_MINOR_VERSION) + "." +
            std::to_string(TAGLIB_PATCH_VERSION);
  if (const std::string taglib = loaded_taglib(); !taglib.empty()) report += " (" + taglib + ")";
  report += "\n";
  // The same search the plugin runs, from the directory a host would name.
  plugin_dir_setting().value = plugin_dir;
  const std::optional<std::string> ffprobe = find_tool_path("ffprobe");
  std::string ffmpeg_line = "not found from " + plugin_dir;
  if (ffprobe) {
    ffmpeg_line = *ffprobe + ": no version";
    // A run that cannot be completed or exits with an error leaves "no version" beside the path.
    // Otherwise only the first output line is kept, or all of it if there is no line break.
    if (const auto run = run_capturing_output({*ffprobe, "-version"}, std::chrono::seconds(10)); run && run->exit_status == 0) {
      const std::string& out = run->standard_output;
      ffmpeg_line = *ffprobe + ": " + out.substr(0, out.find('\n'));
    }
  }
  return report + "ffprobe: " + ffmpeg_line + "\n";
}

std::optional<std::string> json_string(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return write_json(Json(text));
}

std::string printable_path(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    // A length of 0 marks a byte that starts no valid sequence. Only that byte is escaped and the
    // scan resumes at the next one, so the bytes 61 FF 62 become the text a\xFFb.
    const size_t length = utf8_sequence_length(path, i);
    if (length > 0) {
      out.append(path, i, length);
      i += length;
    } else {
      char hex[8];
      // The cast prevents sign extension: as a negative char, FF would print as FFFFFFFF and
      // overrun the 8-byte buffer's room, cutting the text short.
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(path[i]));
      out += hex;
      ++i;
    }
  }
  return out;
}

}  // namespace vornelle::tools
