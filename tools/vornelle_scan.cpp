// vornelle-scan: runs extract_metadata over a whole directory tree through the plugin's real
// boundary, the way a host's library scan does, and reports what the plugin makes of it.

#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/file_extension.h"
#include "lib/json_text.h"
#include "plugin_handle.h"
#include "scan_report.h"
#include "scan_walk.h"
#include "tags/container_kind.h"
#include "tags/read_explanation.h"

namespace {

namespace fs = std::filesystem;
using namespace vornelle::tools;

constexpr const char* kUsage = R"(usage: vornelle-scan [OPTIONS] PATH...

Loads libvornelle.so (by default the one beside this program) the way a host does, calls
initialize, walks each PATH (a directory, recursively, or a file) and runs extract_metadata
on every file whose extension extract_metadata reads (with --detect: whose name the plugin's
detect method accepts, as a host filters), from N threads. Symbolic links to files are
scanned; symbolic links to directories are not followed. A missing path, an unreadable
directory, a dangling link and a name that is not UTF-8 each get a line on standard error.

Standard output gets one JSON line per file, in path order:
  {"file":PATH,"status":S,"result":RESULT}
where S is plugin_invoke's status code (0 success, -1 error result) and RESULT the plugin's
result text inserted verbatim (null when no text came back); with --explain the line also
holds "explanation":{"outcome":...,"detail":...}, why the texts were or were not read from
the tags. Standard error gets a progress bar on a terminal (not with TERM=dumb) and a
summary per format: files, texts read from the tags, filled by ffprobe, untitled, zero
duration, tags not read (with the reasons), error results.

Ctrl-C (SIGINT) or SIGTERM stops handing out files; the calls in flight finish, every line is
written whole, the summary is printed and the exit status is 130. (Ctrl-C on a terminal also
stops the ffprobe those calls run, so their lines may lack what it would have added.)
Otherwise the exit status is 0 when every call succeeded and every path could be scanned, 1
when not, 2 when the scan could not run.

options:
  -j, --jobs N      threads calling the plugin at once (default: the number of cores)
      --no-cover    pass "extract_cover":false; by default covers are extracted, and the
                    plugin then saves "cover." files beside the audio files, as a host scan does
      --ffprobe     default: initialize with the library's directory, as a host does; the
                    plugin then finds ffprobe by its own search from there (never on PATH)
      --no-ffprobe  initialize with a fresh empty directory and run from inside it, so that
                    only the tag reader is used (FFmpeg cover copies, which follow ffprobe,
                    never run); a provider directory in the plugin trees beside this program
                    would still be found, and the scan warns when it sees one
      --detect      scan only the files the plugin's detect method accepts
      --explain     say for each file why its texts were or were not read from its tags
  -l, --library PATH  the plugin library to load (relative to the working directory)
  -q, --quiet       no progress bar and no summary
  -V, --version     print the versions of this tool, the library, TagLib and ffprobe
  -h, --help        print this text
)";

// The defaults describe a plain host scan. jobs stays 0 until parse_arguments replaces it with the
// number of cores, and an empty library selects the default one.
struct Options {
  std::vector<fs::path> paths;
  unsigned jobs = 0;
  bool extract_cover = true;
  bool use_ffprobe = true;
  bool detect = false;
  bool explain = false;
  bool quiet = false;
  bool version = false;
  std::string library;
};

// Set by the signal handler, and read by the walk and by each worker before it takes a file.
std::atomic<bool> g_stop{false};
// A signal handler may only use atomics that are lock-free; with a lock it could interrupt the
// thread holding it and hang.
static_assert(std::atomic<bool>::is_always_lock_free);

// Does nothing but the store, as little else is allowed in a signal handler. The loops notice the
// flag themselves.
extern "C" void request_stop(int) { g_stop.store(true); }

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = request_stop;
  // Lets restartable system calls resume after the signal instead of failing with EINTR, so that
  // calls in flight can finish.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Parses the arguments; on a mistake prints one line naming it and returns nothing.
std::optional<Options> parse_arguments(int argc, char** argv, bool& help) {
  // The letters c, f, F, d and e are only return values for long options. They are absent from the
  // short option string, so -c is an unknown option.
  static const option kLong[] = {
      {"jobs", required_argument, nullptr, 'j'},     {"library", required_argument, nullptr, 'l'},
      {"no-cover", no_argument, nullptr, 'c'},       {"ffprobe", no_argument, nullptr, 'f'},
      {"no-ffprobe", no_argument, nullptr, 'F'},     {"detect", no_argument, nullptr, 'd'},
      {"explain", no_argument, nullptr, 'e'},        {"quiet", no_argument, nullptr, 'q'},
      {"version", no_argument, nullptr, 'V'},        {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options options;
  opterr = 0;
  // Without a leading plus sign GNU getopt_long moves operands behind the options, so
  // `vornelle-scan DIR -q` still sees -q, unless POSIXLY_CORRECT is set.
  for (int c; (c = getopt_long(argc, argv, ":j:l:qVh", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'j': {
        char* end = nullptr;
        const long jobs = std::strtol(optarg, &end, 10);
        // The first test catches text with no digits, the second trailing text such as "4x". A
        // number too large for long is clamped by strtol and then fails the upper limit.
        if (end == optarg || *end != '\0' || jobs < 1 || jobs > 1024) {
          std::fprintf(stderr, "vornelle-scan: --jobs takes a number from 1 to 1024, not '%s'\n", optarg);
          return std::nullopt;
        }
        options.jobs = static_cast<unsigned>(jobs);
        break;
      }
      case 'l': options.library = optarg; break;
      case 'c': options.extract_cover = false; break;
      case 'f': options.use_ffprobe = true; break;
      // When both --ffprobe and --no-ffprobe are given, the last one wins.
      case 'F': options.use_ffprobe = false; break;
      case 'd': options.detect = true; break;
      case 'e': options.explain = true; break;
      case 'q': options.quiet = true; break;
      case 'V': options.version = true; break;
      // Returns before the check for paths, so help needs none; the caller must test `help` before
      // using the options.
      case 'h': help = true; return options;
      case ':':
        std::fprintf(stderr, "vornelle-scan: option %s needs a value (see --help)\n", argv[optind - 1]);
        return std::nullopt;
      default:
        std::fprintf(stderr, "vornelle-scan: unknown option %s (see --help)\n", argv[optind - 1]);
        return std::nullopt;
    }
  }
  for (int i = optind; i < argc; ++i) options.paths.emplace_back(argv[i]);
  if (options.paths.empty() && !options.version) {
    std::fputs("vornelle-scan: no path to scan (see --help)\n", stderr);
    return std::nullopt;
  }
  // hardware_concurrency may return 0 when the number is unknown, so at least one thread is used.
  if (options.jobs == 0) options.jobs = std::max(1u, std::thread::hardware_concurrency());
  return options;
}

// The one place the plugin's tool search can still find ffprobe under --no-ffprobe: a
// provider directory in the plugin trees beside the running program.
std::optional<fs::path> ffprobe_beside_program(const fs::path& program_dir) {
  // A tree that does not exist sets ec, which ends the inner loop at once, and the next tree is
  // tried.
  for (const char* tree : {"plugins", "backend/plugins", "kadrimo/backend/plugins", "../../plugins"}) {
    std::error_code ec;
    for (fs::directory_iterator it(program_dir / tree, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("Tovastrel") && !name.starts_with("brellomix")) continue;
      for (const fs::path& candidate : {it->path() / "ffprobe", it->path() / "bin" / "ffprobe"}) {
        // A separate error code, because the iteration's condition reads ec and a failed check
        // here must not end it.
        std::error_code exists_ec;
        if (fs::exists(candidate, exists_ec)) return candidate;
      }
    }
  }
  return std::nullopt;
}

// An empty directory that exists for the whole scan and is removed afterwards.
class EmptyPluginDirectory {
 public:
  // Makes two levels: the root becomes the working directory, and the directory inside it is the
  // one passed to initialize.
  bool create() {
    std::string pattern = (fs::temp_directory_path() / "vornelle-scan-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    if (mkdtemp(pattern.data()) == nullptr) return false;
    // Stored as soon as the directory exists, so the destructor removes it even if creating the
    // inner one fails.
    root_ = pattern;
    std::error_code ec;
    return fs::create_directory(plugin_dir(), ec);
  }
  ~EmptyPluginDirectory() {
    if (root_.empty()) return;
    std::error_code ec;
    // The inner directory goes first, because fs::remove deletes a directory only when it is
    // empty. One that has gained files stays, and the error is ignored.
    fs::remove(plugin_dir(), ec);
    fs::remove(root_, ec);
  }
  fs::path root() const { return root_; }
  fs::path plugin_dir() const { return root_ / "plugin"; }

 private:
  fs::path root_;
};

// Accepts only a successful reply whose text matches exactly, so an added member or a space in the
// plugin's answer would filter out every file. A failed call also leaves the file out, without a
// message.
bool detect_accepts(const PluginHandle& plugin, const std::string& path) {
  const std::optional<std::string> quoted = json_string(path);
  if (!quoted) return true;  // reported by the walk
  const Reply reply = plugin.call("detect", "{\"file_path\":" + *quoted + "}");
  return reply.status == 0 && reply.text == "{\"is_supported\":true}";
}

// Starts with a comma because ScanReport::finish appends it inside the line's object, right after
// the result.
std::string explanation_member(const vornelle::ReadExplanation& explanation) {
  const vornelle::Json member{{"outcome", explanation.outcome}, {"detail", explanation.detail}};
  return ",\"explanation\":" + vornelle::write_json(member);
}

// Looks at stderr, where the bar is drawn, so redirecting stdout does not hide it. An unset TERM
// does not hide it either.
bool show_progress_bar(const Options& options) {
  const char* term = std::getenv("TERM");
  return !options.quiet && isatty(2) && !(term != nullptr && std::string_view(term) == "dumb");
}

}  // namespace

// Loads the plugin, initializes it, walks the paths and only then starts the workers. This order
// matters: the library path is relative to the starting directory, which --no-ffprobe leaves, and
// the walk may already call detect on the initialized plugin.
int main(int argc, char** argv) {
  bool help = false;
  std::optional<Options> options = parse_arguments(argc, argv, help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!options) return 2;
  std::error_code ec;
  std::string load_error;
  const std::optional<PluginHandle> plugin = PluginHandle::load(options->library, load_error);
  if (options->version) {
    std::fputs(version_report("vornelle-scan", plugin ? &*plugin : nullptr, load_error).c_str(), stdout);
    return plugin ? 0 : 2;
  }
  if (!plugin) {
    std::fprintf(stderr, "vornelle-scan: %s\n", load_error.c_str());
    return 2;
  }
  // Absolute, because --no-ffprobe moves the working directory.
  for (fs::path& path : options->paths) path = fs::absolute(path, ec);

  const std::string program_dir = program_directory();
  // Lives until main returns, so the directory is there for the whole scan; without --no-ffprobe
  // it is never created and the destructor does nothing.
  EmptyPluginDirectory empty_dir;
  std::string plugin_dir = plugin->directory();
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
  // Must come before the walk, whose filter may call detect. The reply is ignored, and a directory
  // that is not UTF-8 skips the call.
  if (const auto quoted = json_string(plugin_dir)) plugin->call("initialize", "{\"plugin_path\":" + *quoted + "}");

  // From here a signal only sets g_stop, so the walk and the workers end normally, the summary is
  // printed and the destructors run.
  install_stop_handlers();
  // Used for files found below a directory; a file named on the command line is scanned whatever
  // its extension.
  const auto accept = [&](const std::string& path) {
    if (options->detect) return detect_accepts(*plugin, path);
    return vornelle::container_kind_for_extension(vornelle::lower_file_extension(path)).has_value();
  };
  const WalkResult found = walk(options->paths, accept, g_stop);
  std::vector<std::string> file_json;  // every file as a JSON string
  file_json.reserve(found.files.size());
  // The walk lists only names that are UTF-8, so json_string has a value here. Both vectors share
  // one index, which is also the line's slot in the report.
  for (const std::string& file : found.files) file_json.push_back(*json_string(file));

  ScanReport report(found.files.size(), show_progress_bar(*options), options->explain);
  const std::string cover = options->extract_cover ? "true" : "false";
  std::atomic<size_t> next{0};
  // Every index taken is finished, so the lines written always form a whole prefix.
  const auto work = [&] {
    // The flag is tested before an index is taken, never after, so a taken index always reaches
    // finish and leaves no gap that would hold back later lines.
    while (!g_stop.load()) {
      // The atomic increment gives each index to one thread. Each worker that runs out takes one
      // index past the end: with 3 files and 2 threads, uninterrupted, next ends at 5.
      const size_t i = next++;
      if (i >= file_json.size()) break;
      const std::string& path = found.files[i];
      const std::string params = "{\"file_path\":" + file_json[i] + ",\"extract_cover\":" + cover + "}";
      const Reply reply = plugin->call("extract_metadata", params);
      ScanOutcome outcome = classify(reply);
      std::string extra;
      if (options->explain) {
        // Asked separately from the plugin call, and for failed calls too. The outcome feeds the
        // summary's columns, while the member goes into the output line.
        const vornelle::ReadExplanation explanation = vornelle::explain_tag_read(path);
        outcome.tag_read = explanation.outcome;
        extra = explanation_member(explanation);
      }
      report.finish(i, file_json[i], vornelle::lower_file_extension(path), reply, outcome, extra);
    }
  };
  // No more threads than files: 8 jobs and 3 files give 3 threads. With no files the result is 1,
  // and work returns at once.
  const size_t threads = std::min<size_t>(options->jobs, std::max<size_t>(file_json.size(), 1));
  if (threads == 1) {
    work();  // on the main thread, as a host with one scanning thread would
  } else {
    // The jthreads join when this block ends, so every finish call is over before summarise runs,
    // and the variables that work captures by reference outlive the threads.
    std::vector<std::jthread> workers;
    for (size_t t = 0; t < threads; ++t) workers.emplace_back(work);
  }
  // Read once, so that the summary and the exit status agree. A signal that came after the last
  // file was taken still counts as an interruption.
  const bool interrupted = g_stop.load();
  const size_t errors = report.summarise(options->quiet, interrupted, found.problems, ffprobe_note);
  // 130 is the shell's convention for SIGINT, 128 + 2, and it is returned after SIGTERM as well.
  // It takes precedence over errors and skipped paths.
  if (interrupted) return 130;
  return errors == 0 && found.problems == 0 ? 0 : 1;
}
