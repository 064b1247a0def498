// vornelle-scan: runs extract_metadata over a whole directory tree through the plugin's real
// boundary, the way a host's library scan does, and reports what the plugin makes of it.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr const char* kUsage = R"(usage: vornelle-scan DIR [--jobs N] [--no-cover] [--ffprobe | --no-ffprobe] [--library PATH]

Loads libvornelle.so (by default the one beside this program) the way a host does, calls
initialize, walks DIR recursively for regular files whose name the plugin's detect method
accepts, and runs extract_metadata on each from N threads. Symbolic links to files are
scanned; symbolic links to directories are not followed.

Standard output gets one JSON line per file, in path order:
  {"file":PATH,"status":S,"result":RESULT}
where S is plugin_invoke's status code (0 success, -1 error result) and RESULT the plugin's
result text inserted verbatim (null when no text came back). Standard error gets a progress
bar when it is a terminal, and a summary at the end: files, count per format (the record's
"format"), failures, time and files per second. Exit status: 0 when every call succeeded,
1 when some failed, 2 when the scan could not run.

options:
  --jobs N        threads calling the plugin at once (default: the number of cores)
  --no-cover      pass "extract_cover":false; by default covers are extracted, and the plugin
                  then saves "cover." files beside the audio files, exactly as in a host scan
  --ffprobe       default: initialize with the library's directory, as a host does. The plugin
                  then uses ffprobe (and FFmpeg for cover copies) wherever its own search finds
                  them: in that directory, in Tovastrel*/brellomix* directories beside it, or
                  in the plugin trees beside this program or the working directory. It never
                  looks on PATH, so in a build tree it usually finds none.
  --no-ffprobe    initialize with a fresh empty directory (whose parent holds nothing else)
                  and run from inside it, so that neither the plugin directory, its siblings,
                  the working directory nor its plugin trees provide ffprobe: only the tag
                  reader is used, and FFmpeg cover copies, which follow ffprobe, never run.
                  A provider directory in the plugin trees beside this program itself would
                  still be found; the scan warns when it sees one.
  --library PATH  the plugin library to load
)";

using InvokeFn = int (*)(const char*, const char*, char**);
using FreeFn = void (*)(char*);

struct Options {
  fs::path dir;
  unsigned jobs = 0;
  bool extract_cover = true;
  bool use_ffprobe = true;
  std::string library;
};

struct Reply {
  int status = 0;
  std::optional<std::string> text;
};

// The loaded plugin; plugin_invoke is safe to call from many threads at once.
struct Plugin {
  InvokeFn invoke = nullptr;
  FreeFn release = nullptr;

  Reply call(const char* method, const std::string& params) const {
    char* result = nullptr;
    Reply reply;
    reply.status = invoke(method, params.c_str(), &result);
    if (result != nullptr) {
      reply.text = result;
      release(result);
    }
    return reply;
  }
};

std::string self_directory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

std::string directory_of(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::canonical(path, ec);
  return (ec ? fs::absolute(path, ec) : full).parent_path().string();
}

// A JSON string for a path, or nothing when the path is not UTF-8 and so cannot be passed.
std::optional<std::string> json_string(const std::string& text) {
  try {
    return Json(text).dump();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

std::optional<Options> parse_arguments(int argc, char** argv) {
  Options options;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--jobs" && i + 1 < argc) {
      char* end = nullptr;
      const long jobs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || jobs < 1 || jobs > 1024) return std::nullopt;
      options.jobs = static_cast<unsigned>(jobs);
    } else if (arg == "--no-cover") {
      options.extract_cover = false;
    } else if (arg == "--ffprobe") {
      options.use_ffprobe = true;
    } else if (arg == "--no-ffprobe") {
      options.use_ffprobe = false;
    } else if (arg == "--library" && i + 1 < argc) {
      options.library = argv[++i];
    } else if (!arg.starts_with("-") && !have_dir) {
      options.dir = arg;
      have_dir = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_dir) return std::nullopt;
  if (options.jobs == 0) options.jobs = std::max(1u, std::thread::hardware_concurrency());
  return options;
}

// Regular files below `root`, sorted; directories that cannot be read are reported and
// skipped, and symbolic links to directories are never entered, so link loops cannot recur.
std::vector<std::string> walk(const fs::path& root) {
  std::vector<std::string> files;
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() == fs::file_type::directory) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(it->status(entry_ec))) {
        files.push_back(it->path().string());
      }
    }
    if (ec) std::fprintf(stderr, "vornelle-scan: cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The one place the plugin's tool search can still find ffprobe under --no-ffprobe: a
// provider directory in the plugin trees beside the running program.
std::optional<fs::path> ffprobe_beside_program(const fs::path& program_dir) {
  for (const char* tree : {"plugins", "backend/plugins", "kadrimo/backend/plugins", "../../plugins"}) {
    std::error_code ec;
    for (fs::directory_iterator it(program_dir / tree, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("Tovastrel") && !name.starts_with("brellomix")) continue;
      for (const fs::path& candidate : {it->path() / "ffprobe", it->path() / "bin" / "ffprobe"}) {
        std::error_code exists_ec;
        if (fs::exists(candidate, exists_ec)) return candidate;
      }
    }
  }
  return std::nullopt;
}

std::string clock_text(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

// Collects the finished lines, prints them in path order, and keeps the counts.
class Report {
 public:
  Report(size_t total, bool progress_bar)
      : lines_(total), start_(Clock::now()), progress_bar_(progress_bar), stdout_is_terminal_(isatty(1)) {}

  // `file` is the path as a JSON string.
  void finish(size_t index, const std::string& file, const Reply& reply) {
    std::string line = "{\"file\":" + file +
                       ",\"status\":" + std::to_string(reply.status) +
                       ",\"result\":" + reply.text.value_or("null") + "}\n";
    const bool failed = reply.status != 0 || !reply.text;
    std::string format;
    if (!failed) {
      const Json record = Json::parse(*reply.text, nullptr, false);
      if (record.is_object() && record.contains("format") && record["format"].is_string()) {
        format = record["format"].get<std::string>();
      }
    }

    const std::lock_guard lock(mutex_);
    lines_[index] = std::move(line);
    ++done_;
    if (failed) {
      ++failures_;
    } else {
      ++formats_[format.empty() ? "(none)" : format];
    }
    if (bar_visible_ && stdout_is_terminal_) clear_bar();
    for (; printed_ < lines_.size() && lines_[printed_]; ++printed_) {
      std::fwrite(lines_[printed_]->data(), 1, lines_[printed_]->size(), stdout);
      lines_[printed_].reset();
    }
    if (stdout_is_terminal_) std::fflush(stdout);
    if (progress_bar_) draw_bar();
  }

  // Prints the summary; returns the number of failed calls.
  size_t summarise(size_t skipped, const std::string& ffprobe_note) {
    const std::lock_guard lock(mutex_);
    std::fflush(stdout);
    if (bar_visible_) clear_bar();
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr, "vornelle-scan: %zu files in %.2f s (%.1f files/s), %zu failed\n", done_, seconds,
                 seconds > 0 ? done_ / seconds : 0.0, failures_);
    for (const auto& [format, count] : formats_) std::fprintf(stderr, "  %-8s %zu\n", format.c_str(), count);
    if (skipped > 0) std::fprintf(stderr, "  skipped %zu files whose names are not UTF-8\n", skipped);
    std::fprintf(stderr, "  ffprobe: %s\n", ffprobe_note.c_str());
    return failures_;
  }

 private:
  void clear_bar() {
    std::fputs("\r\033[K", stderr);
    bar_visible_ = false;
  }

  void draw_bar() {
    const auto now = Clock::now();
    if (done_ != lines_.size() && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? done_ / seconds : 0.0;
    const size_t total = lines_.size();
    constexpr size_t kWidth = 30;
    const size_t filled = total == 0 ? kWidth : done_ * kWidth / total;
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    const std::string eta = rate > 0 ? clock_text((total - done_) / rate) : "?";
    std::fprintf(stderr, "\r[%s] %zu/%zu  %.1f files/s  ETA %s\033[K", bar.c_str(), done_, total, rate, eta.c_str());
    std::fflush(stderr);
    bar_visible_ = true;
  }

  std::mutex mutex_;
  std::vector<std::optional<std::string>> lines_;
  size_t printed_ = 0;
  size_t done_ = 0;
  size_t failures_ = 0;
  std::map<std::string, size_t> formats_;
  const Clock::time_point start_;
  Clock::time_point last_draw_{};
  const bool progress_bar_;
  const bool stdout_is_terminal_;
  bool bar_visible_ = false;
};

// An empty directory that exists for the whole scan and is removed afterwards.
class EmptyPluginDirectory {
 public:
  bool create() {
    std::string pattern = (fs::temp_directory_path() / "vornelle-scan-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return false;
    root_ = pattern;
    std::error_code ec;
    return fs::create_directory(plugin_dir(), ec);
  }
  ~EmptyPluginDirectory() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove(plugin_dir(), ec);
    fs::remove(root_, ec);
  }
  fs::path root() const { return root_; }
  fs::path plugin_dir() const { return root_ / "plugin"; }

 private:
  fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::optional<Options> options = parse_arguments(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code ec;
  // Absolute, because --no-ffprobe moves the working directory.
  const fs::path dir = fs::absolute(options->dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "vornelle-scan: %s is not a directory\n", options->dir.c_str());
    return 2;
  }
  const std::string program_dir = self_directory();
  std::string library = options->library.empty() ? program_dir + "/libvornelle.so" : options->library;
  library = fs::absolute(library, ec).string();

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "vornelle-scan: cannot load %s: %s\n", library.c_str(), dlerror());
    return 2;
  }
  Plugin plugin;
  plugin.invoke = reinterpret_cast<InvokeFn>(dlsym(handle, "plugin_invoke"));
  plugin.release = reinterpret_cast<FreeFn>(dlsym(handle, "plugin_free"));
  if (plugin.invoke == nullptr || plugin.release == nullptr) {
    std::fprintf(stderr, "vornelle-scan: %s does not export plugin_invoke and plugin_free\n", library.c_str());
    return 2;
  }

  EmptyPluginDirectory empty_dir;
  std::string plugin_dir = directory_of(library);
  std::string ffprobe_note = "found by the plugin's own search from " + plugin_dir + ", if anywhere";
  if (!options->use_ffprobe) {
    if (!empty_dir.create() || chdir(empty_dir.root().c_str()) != 0) {
      std::fprintf(stderr, "vornelle-scan: cannot create an empty plugin directory\n");
      return 2;
    }
    plugin_dir = empty_dir.plugin_dir().string();
    ffprobe_note = "hidden";
    if (const auto visible = ffprobe_beside_program(program_dir)) {
      std::fprintf(stderr, "vornelle-scan: warning: --no-ffprobe cannot hide %s\n", visible->c_str());
      ffprobe_note = "hidden, except " + visible->string();
    }
  }
  const std::optional<std::string> plugin_dir_json = json_string(plugin_dir);
  if (plugin_dir_json) plugin.call("initialize", "{\"plugin_path\":" + *plugin_dir_json + "}");

  std::vector<std::string> file_json;  // each accepted path as a JSON string
  size_t skipped = 0;
  for (const std::string& file : walk(dir)) {
    const std::optional<std::string> quoted = json_string(file);
    if (!quoted) {
      ++skipped;
      continue;
    }
    const Reply reply = plugin.call("detect", "{\"file_path\":" + *quoted + "}");
    if (reply.status != 0 || !reply.text) continue;
    const Json answer = Json::parse(*reply.text, nullptr, false);
    if (answer.is_object() && answer.contains("is_supported") && answer["is_supported"] == true) {
      file_json.push_back(*quoted);
    }
  }

  Report report(file_json.size(), isatty(2));
  const std::string cover = options->extract_cover ? "true" : "false";
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> workers;
    const size_t threads = std::min<size_t>(options->jobs, std::max<size_t>(file_json.size(), 1));
    for (size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < file_json.size(); i = next++) {
          const std::string params = "{\"file_path\":" + file_json[i] + ",\"extract_cover\":" + cover + "}";
          report.finish(i, file_json[i], plugin.call("extract_metadata", params));
        }
      });
    }
  }
  return report.summarise(skipped, ffprobe_note) == 0 ? 0 : 1;
}
