// Library-scale speed of extract_metadata through the real boundary (the built plugin,
// loaded with dlopen), against ffprobe per file and against two floors of its own: a bare
// TagLib read and a reader of only the bytes the tag occupies. Prints tables with the goals
// beside the figures; nothing is asserted.
//
// Usage: library_bench LIBRARY_DIR [--runs N] [--ffprobe-sample N] [--threads 1,2,4,8]
//                      [--plugin PATH] [--markdown]
// LIBRARY_DIR is made by scripts/bench-library.sh. Internal: library_bench --child MODE
// LIBRARY_DIR GROUP THREADS runs one mode once and prints its peak resident memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/measure.h"
#include "support/plugin.h"
#include "support/tag_ranges.h"
#include "support/taglib_read.h"

namespace fs = std::filesystem;
using namespace vornelle::bench;

namespace {

// Repeated passes make at least this many calls, so that small groups time the calls rather
// than the clock and thread start-up.
constexpr size_t kMinCalls = 200;
// Calls that create a file (a first scan writes the cover) are timed at least this often,
// going over a small group up to kMaxFreshRounds times.
constexpr size_t kMinFreshCalls = 30;
constexpr size_t kMaxFreshRounds = 10;

constexpr const char* kCoverNames[] = {"cover.jpg", "cover.jpeg", "cover.png", "cover.webp",
                                       "cover.gif", "cover.tiff", "cover.bmp"};

struct Group {
  std::string name;
  Format format;
  std::vector<std::string> files;
  double goal_vs_ffprobe;  // files per second of ffprobe per file, times
};

struct Options {
  std::string library_dir;
  std::string plugin_path = VORNELLE_LIBRARY_PATH;
  int runs = 7;
  int ffprobe_sample = 5;
  std::vector<int> threads = {1, 2, 4, 8};
  bool markdown = false;
};

std::vector<Group> find_groups(const std::string& library_dir) {
  std::vector<Group> groups = {{"mp3", Format::Mp3, {}, 200},
                               {"flac", Format::Flac, {}, 200},
                               {"opus", Format::Opus, {}, 30},
                               {"m4b moov first", Format::M4b, {}, 200},
                               {"m4b moov last", Format::M4b, {}, 200}};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(library_dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with(".") || path.parent_path().filename().string().starts_with(".")) continue;
    const std::string ext = path.extension().string();
    const std::string parent = path.parent_path().filename().string();
    int index = -1;
    if (ext == ".mp3") index = 0;
    if (ext == ".flac") index = 1;
    if (ext == ".opus") index = 2;
    if (ext == ".m4b") index = parent.starts_with("moovlast") ? 4 : 3;
    if (index >= 0) groups[static_cast<size_t>(index)].files.push_back(path.string());
  }
  for (auto& group : groups) std::sort(group.files.begin(), group.files.end());
  std::erase_if(groups, [](const Group& g) { return g.files.empty(); });
  return groups;
}

std::string extract_params(const std::string& path, bool extract_cover) {
  return nlohmann::json{{"file_path", path}, {"extract_cover", extract_cover}}.dump();
}

void delete_covers(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    const fs::path dir = fs::path(file).parent_path();
    for (const char* name : kCoverNames) unlink((dir / name).c_str());
  }
}

std::string read_whole(const std::string& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Reads every file once so that all runs see a warm page cache.
void warm_page_cache(const std::vector<Group>& groups) {
  std::vector<char> buf(1 << 20);
  for (const auto& group : groups) {
    for (const auto& file : group.files) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
      close(fd);
    }
  }
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Two plugin directories for initialize: one where the plugin's tool search finds nothing,
// so extract_metadata never runs a child, and one with a provider directory beside it whose
// ffprobe and ffmpeg count their starts before running the real tools, like a host install.
class ToolSetup {
 public:
  ToolSetup() {
    std::string pattern = (fs::temp_directory_path() / "vornelle-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(root_ / "plain" / "plugins" / "vornelle");
    fs::create_directories(root_ / "probe" / "plugins" / "vornelle");
    const fs::path provider = root_ / "probe" / "plugins" / "Tovastrel-bench";
    fs::create_directories(provider);
    for (const char* tool : {"ffprobe", "ffmpeg"}) {
      const std::string real = find_on_path(tool);
      const fs::path wrapper = provider / tool;
      FILE* out = std::fopen(wrapper.c_str(), "we");
      if (out == nullptr) throw std::runtime_error("cannot write " + wrapper.string());
      std::fprintf(out, "#!/bin/sh\necho %s >> '%s'\nexec '%s' \"$@\"\n", tool, starts_file().c_str(),
                   real.empty() ? tool : real.c_str());
      std::fclose(out);
      chmod(wrapper.c_str(), 0755);
    }
  }
  ~ToolSetup() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string plain_dir() const { return (root_ / "plain" / "plugins" / "vornelle").string(); }
  std::string probe_dir() const { return (root_ / "probe" / "plugins" / "vornelle").string(); }
  std::string starts_file() const { return (root_ / "tool-starts").string(); }
  long long tool_starts() const {
    const std::string text = read_whole(starts_file());
    return std::count(text.begin(), text.end(), '\n');
  }

 private:
  fs::path root_;
};

void initialize(const Plugin& plugin, const std::string& dir) {
  plugin.invoke_status("initialize", nlohmann::json{{"plugin_path", dir}}.dump());
}

// What one pass does to one file; returns false when the call failed.
using FileAction = std::function<bool(const std::string&)>;

struct Modes {
  const Plugin& plugin;
  Format format;
  std::string picture;  // bytes of a typical picture, for the write floor
  std::string ffprobe = find_on_path("ffprobe");

  bool extract(const std::string& file, bool cover) const {
    return plugin.invoke_status("extract_metadata", extract_params(file, cover)) == 0;
  }
  bool bare(const std::string& file) const { return bare_taglib_read(file, format).ok; }
  bool ranges(const std::string& file) const { return read_tag_ranges(file, format).ok; }
  bool write_picture(const std::string& file) const {
    const std::string target = (fs::path(file).parent_path() / ".bench-picture.jpg").string();
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, picture.data(), picture.size()) == static_cast<ssize_t>(picture.size());
    return close(fd) == 0 && ok;
  }
  bool run_ffprobe(const std::string& file) const {
    return run_child({ffprobe, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", file})
               .status == 0;
  }
};

struct Pass {
  double ms = 0;
  size_t calls = 0;
  double ms_per_call() const { return calls == 0 ? 0 : ms / static_cast<double>(calls); }
  double calls_per_second() const { return ms <= 0 ? 0 : static_cast<double>(calls) * 1000 / ms; }
};

// Runs `action` over `files` from `threads` threads, going round the files again until at
// least `min_calls` calls were made (small groups would otherwise time thread start-up);
// counts failures.
Pass run_pass(const std::vector<std::string>& files, int threads, const FileAction& action, int* failures,
              size_t min_calls = 0) {
  const size_t calls = files.empty() ? 0 : std::max(files.size(), (min_calls + files.size() - 1) / files.size() * files.size());
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  const int count = std::max(threads, 1);
  std::latch ready(count);
  std::atomic<bool> go{false};
  auto worker = [&] {
    // A host's scan threads live across many files, so starting one is no per-file cost:
    // the clock starts once every thread is up.
    ready.count_down();
    while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
    for (size_t i; (i = next.fetch_add(1)) < calls;) {
      if (!action(files[i % files.size()])) failed.fetch_add(1);
    }
  };
  // Even one thread is a started thread, as in a host: glibc gives it its own arena, whose
  // heaps are not trimmed like the main thread's, so the main thread would time re-faulting.
  std::vector<std::thread> pool;
  for (int t = 0; t < count; ++t) pool.emplace_back(worker);
  ready.wait();
  const double start = now_ms();
  go.store(true, std::memory_order_release);
  for (auto& thread : pool) thread.join();
  Pass pass{now_ms() - start, calls};
  if (failures != nullptr) *failures += failed.load();
  return pass;
}

std::vector<std::string> sample_of(const std::vector<std::string>& files, int count) {
  std::vector<std::string> out;
  const size_t n = std::min(files.size(), static_cast<size_t>(std::max(count, 1)));
  for (size_t i = 0; i < n; ++i) out.push_back(files[i * files.size() / n]);
  return out;
}

// The per-file medians of one group, in ms.
struct Timings {
  std::map<std::string, std::vector<double>> runs;
  std::map<std::string, int> failures;
  double at(const std::string& key) const {
    const auto it = runs.find(key);
    return it == runs.end() ? 0 : median(it->second);
  }
};

struct Check {
  int files = 0;
  int ok = 0;
  int with_title_and_cover = 0;
  std::string first_error;
};

// One extraction of each file with results read: are title and cover_url there?
Check check_results(const Plugin& plugin, const std::vector<std::string>& files) {
  Check check;
  for (const auto& file : files) {
    ++check.files;
    const Plugin::Result result = plugin.invoke("extract_metadata", extract_params(file, true));
    if (result.status != 0) {
      if (check.first_error.empty()) check.first_error = result.text;
      continue;
    }
    ++check.ok;
    const auto record = nlohmann::json::parse(result.text, nullptr, false);
    if (record.is_object() && record.contains("title") && record.contains("cover_url")) ++check.with_title_and_cover;
  }
  return check;
}

struct ByteFigures {
  double ranges = 0, bare = 0, first = 0, rescan = 0, nocover = 0, file_size = 0, sample_tables = 0;
};

ByteFigures measure_bytes(const Group& group, const Modes& modes) {
  ByteFigures out;
  ReadCounter counter;
  const double n = static_cast<double>(group.files.size());
  auto count = [&](const std::string& file, auto&& call) {
    counter.start();
    call(file);
    return static_cast<double>(counter.stop());
  };
  delete_covers(group.files);
  for (const auto& file : group.files) {
    out.ranges += count(file, [&](const std::string& f) { modes.ranges(f); }) / n;
    out.bare += count(file, [&](const std::string& f) { modes.bare(f); }) / n;
    out.first += count(file, [&](const std::string& f) { modes.extract(f, true); }) / n;
    out.rescan += count(file, [&](const std::string& f) { modes.extract(f, true); }) / n;
    out.nocover += count(file, [&](const std::string& f) { modes.extract(f, false); }) / n;
    struct stat st {};
    if (stat(file.c_str(), &st) == 0) out.file_size += static_cast<double>(st.st_size) / n;
    out.sample_tables += static_cast<double>(read_tag_ranges(file, group.format).sample_table) / n;
  }
  return out;
}

// The machine's load average, printed with the figures: other work on the machine shows in
// the thread scaling first.
std::string load_average() {
  std::string text = read_whole("/proc/loadavg");
  const size_t end = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string kib(double bytes) { return format_figure(bytes / 1024) + " KiB"; }

std::string own_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : self.string();
}

// Peak resident memory of one pass of `mode` in a fresh child process, in KiB.
long long child_peak_kib(const Options& options, const std::string& mode, const Group& group, int threads) {
  const ChildResult result = run_child({own_executable(), "--child", mode, options.library_dir, group.name,
                                        std::to_string(threads), "--plugin", options.plugin_path},
                                       ChildOutput::Capture, false);
  if (result.status != 0) return -1;
  return std::strtoll(result.output.c_str(), nullptr, 10);
}

int run_child_mode(int argc, char** argv) {
  // --child MODE LIBRARY_DIR GROUP THREADS [--plugin PATH]
  if (argc < 6) return 2;
  const std::string mode = argv[2];
  const std::string library_dir = argv[3];
  const std::string group_name = argv[4];
  const int threads = std::atoi(argv[5]);
  std::string plugin_path = VORNELLE_LIBRARY_PATH;
  if (argc >= 8 && std::strcmp(argv[6], "--plugin") == 0) plugin_path = argv[7];
  const Plugin plugin(plugin_path);
  ToolSetup tools;
  initialize(plugin, tools.plain_dir());
  for (const auto& group : find_groups(library_dir)) {
    if (group.name != group_name) continue;
    const Modes modes{plugin, group.format, {}};
    FileAction action;
    if (mode == "bare") action = [&](const std::string& f) { return modes.bare(f); };
    if (mode == "rescan") action = [&](const std::string& f) { return modes.extract(f, true); };
    if (mode == "nocover") action = [&](const std::string& f) { return modes.extract(f, false); };
    if (mode == "first") {
      delete_covers(group.files);
      action = [&](const std::string& f) { return modes.extract(f, true); };
    }
    if (mode == "idle") action = [](const std::string&) { return true; };
    if (!action) return 2;
    // Repeated calls also make this mode the one to profile (valgrind --tool=callgrind).
    run_pass(group.files, threads, action, nullptr, mode == "first" ? 0 : kMinCalls);
    std::printf("%lld\n", peak_resident_kib());
    return 0;
  }
  return 2;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--runs") {
      options.runs = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--ffprobe-sample") {
      options.ffprobe_sample = std::max(1, std::atoi(value().c_str()));
    } else if (arg == "--threads") {
      options.threads.clear();
      const std::string list = value();
      for (size_t at = 0; at < list.size();) {
        const size_t end = std::min(list.find(',', at), list.size());
        options.threads.push_back(std::max(1, std::atoi(list.substr(at, end - at).c_str())));
        at = end + 1;
      }
    } else if (arg == "--plugin") {
      options.plugin_path = value();
    } else if (arg == "--markdown") {
      options.markdown = true;
    } else if (!arg.starts_with("--") && options.library_dir.empty()) {
      options.library_dir = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.library_dir.empty() || options.threads.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--child") == 0) return run_child_mode(argc, argv);
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: %s LIBRARY_DIR [--runs N] [--ffprobe-sample N] [--threads 1,2,4,8] [--plugin PATH] "
                 "[--markdown]\n",
                 argv[0]);
    return 2;
  }
  const Options& options = *parsed;
  std::vector<Group> groups = find_groups(options.library_dir);
  if (groups.empty()) {
    std::fprintf(stderr, "no benchmark files under %s (make them with scripts/bench-library.sh)\n",
                 options.library_dir.c_str());
    return 1;
  }
  const Plugin plugin(options.plugin_path);
  ToolSetup tools;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const bool have_ffprobe = !find_on_path("ffprobe").empty();
  std::string picture = read_whole((fs::path(options.library_dir) / ".base" / "cover.jpg").string());
  if (picture.empty()) picture.assign(300 * 1024, '\xAB');

  std::printf("vornelle library benchmark\n");
  std::printf("  plugin   %s\n  library  %s\n  cores    %u (load average %s)\n"
              "  runs     %d (median, interleaved, warm cache)\n",
              options.plugin_path.c_str(), options.library_dir.c_str(), cores, load_average().c_str(), options.runs);
  for (const auto& group : groups) std::printf("  %-15s %zu files\n", group.name.c_str(), group.files.size());
  std::fflush(stdout);

  warm_page_cache(groups);
  initialize(plugin, tools.plain_dir());

  // What the plugin makes of the files, and whether it started children on them.
  std::printf("\nResults (extract_cover true; ffprobe reachable through a provider directory)\n");
  Table checks({"format", "files", "status 0", "title+cover_url", "children / file", "goal",
                "children / file, no cover", "first error"});
  initialize(plugin, tools.probe_dir());
  for (const auto& group : groups) {
    delete_covers(group.files);
    check_results(plugin, group.files);  // the first scan writes the covers
    long long before = tools.tool_starts();
    const Check check = check_results(plugin, group.files);
    const double starts = static_cast<double>(tools.tool_starts() - before) / static_cast<double>(check.files);
    // Without cover extraction the probe stage runs for every file (when ffprobe is found).
    const auto sample = sample_of(group.files, options.ffprobe_sample);
    before = tools.tool_starts();
    for (const auto& file : sample) plugin.invoke_status("extract_metadata", extract_params(file, false));
    const double no_cover_starts =
        static_cast<double>(tools.tool_starts() - before) / static_cast<double>(sample.size());
    checks.add({group.name, std::to_string(check.files), std::to_string(check.ok),
                std::to_string(check.with_title_and_cover), format_figure(starts), "0", format_figure(no_cover_starts),
                check.first_error.substr(0, 60)});
  }
  initialize(plugin, tools.plain_dir());
  checks.print(options.markdown);

  // Per-file time of every mode, interleaved run by run.
  std::map<std::string, Timings> timings;
  std::map<std::string, std::string> bytes_ratio, most_threads_scaling;  // for the summary
  for (int run = -1; run < options.runs; ++run) {  // run -1 warms up and is not recorded
    for (const auto& group : groups) {
      const Modes modes{plugin, group.format, picture};
      Timings& t = timings[group.name];
      // Calls on files whose first scan has happened are repeated up to kMinCalls.
      auto record = [&](const std::string& key, const std::vector<std::string>& files, const FileAction& action,
                        size_t min_calls = kMinCalls) {
        int failures = 0;
        const double ms = run_pass(files, 1, action, &failures, min_calls).ms_per_call();
        if (run >= 0) {
          t.runs[key].push_back(ms);
          t.failures[key] += failures;
        }
      };
      // Calls that create a file run once per file; a small group runs them again after
      // `reset` removed what they made, until kMinFreshCalls calls were timed. What the last
      // round made stays until the next run's reset, so every timed round follows the
      // deletion of as many files (whose freeing the kernel partly defers).
      auto record_fresh = [&](const std::string& key, const FileAction& action, const std::function<void()>& reset) {
        int failures = 0;
        Pass total;
        while (total.calls < std::min(kMinFreshCalls, group.files.size() * kMaxFreshRounds)) {
          reset();
          const Pass pass = run_pass(group.files, 1, action, &failures, 0);
          total.ms += pass.ms;
          total.calls += pass.calls;
        }
        if (run >= 0) {
          t.runs[key].push_back(total.ms_per_call());
          t.failures[key] += failures;
        }
      };
      const auto delete_pictures = [&] {
        for (const auto& file : group.files) unlink((fs::path(file).parent_path() / ".bench-picture.jpg").c_str());
      };
      // The first scan's covers stay for the rescans.
      record_fresh("first", [&](const std::string& f) { return modes.extract(f, true); },
                   [&] { delete_covers(group.files); });
      record("rescan", group.files, [&](const std::string& f) { return modes.extract(f, true); });
      record("nocover", group.files, [&](const std::string& f) { return modes.extract(f, false); });
      record("bare", group.files, [&](const std::string& f) { return modes.bare(f); });
      record("ranges", group.files, [&](const std::string& f) { return modes.ranges(f); });
      record_fresh("write", [&](const std::string& f) { return modes.write_picture(f); }, delete_pictures);
      // The floor of a first scan: the bare read and the picture's write, one after the other
      // on each file as a first scan does them.
      record_fresh("bare+write", [&](const std::string& f) { return modes.bare(f) && modes.write_picture(f); },
                   delete_pictures);
      if (have_ffprobe && run >= 0) {
        const auto sample = sample_of(group.files, options.ffprobe_sample);
        record("ffprobe", sample, [&](const std::string& f) { return modes.run_ffprobe(f); }, 0);
        initialize(plugin, tools.probe_dir());
        record("nocover+ffprobe", sample, [&](const std::string& f) { return modes.extract(f, false); }, 0);
        initialize(plugin, tools.plain_dir());
      }
    }
  }
  for (const auto& group : groups) {
    for (const auto& file : group.files) unlink((fs::path(file).parent_path() / ".bench-picture.jpg").c_str());
  }

  std::printf("\nTime per file, ms (median of %d runs)\n", options.runs);
  std::printf("  first: extract_cover true, no cover file yet (writes one); rescan: cover file present;\n"
              "  no cover: extract_cover false (no ffprobe reachable / ffprobe reachable, sampled);\n"
              "  bare TagLib: right class, duration, five texts, first picture; byte ranges: pread of the\n"
              "  tag's ranges only; write: writing the picture to a new file; bare+write: both in turn\n");
  Table times({"format", "first", "rescan", "no cover", "no cover+ffprobe", "bare TagLib", "byte ranges",
               "write", "bare+write", "ffprobe"});
  for (const auto& group : groups) {
    const Timings& t = timings[group.name];
    auto cell = [&](const std::string& key) {
      if (!t.runs.contains(key)) return std::string("-");
      std::string text = format_figure(t.at(key));
      if (t.failures.at(key) > 0) text += " (" + std::to_string(t.failures.at(key)) + " failed)";
      return text;
    };
    times.add({group.name, cell("first"), cell("rescan"), cell("nocover"), cell("nocover+ffprobe"), cell("bare"),
               cell("ranges"), cell("write"), cell("bare+write"), cell("ffprobe")});
  }
  times.print(options.markdown);

  std::printf("\nRatios\n");
  Table ratios({"format", "rescan / bare", "goal", "first / bare+write", "goal", "rescan / byte ranges",
                "ffprobe / rescan", "goal", "bare / byte ranges"});
  for (const auto& group : groups) {
    const Timings& t = timings[group.name];
    ratios.add({group.name, format_ratio(t.at("rescan"), t.at("bare")), "<= 1.25x",
                format_ratio(t.at("first"), t.at("bare+write")), "<= 1.2x",
                format_ratio(t.at("rescan"), t.at("ranges")), format_ratio(t.at("ffprobe"), t.at("rescan")),
                ">= " + format_figure(group.goal_vs_ffprobe) + "x", format_ratio(t.at("bare"), t.at("ranges"))});
  }
  ratios.print(options.markdown);

  std::printf("\nBytes read per file (rchar of /proc/self/io around each call)\n");
  Table bytes({"format", "tag ranges", "rescan", "rescan / ranges", "goal", "first", "no cover", "bare TagLib",
               "bare / ranges", "file", "sample tables", "read them"});
  for (const auto& group : groups) {
    const Modes modes{plugin, group.format, picture};
    const ByteFigures b = measure_bytes(group, modes);
    bytes_ratio[group.name] = format_ratio(b.rescan, b.ranges);
    bytes.add({group.name, kib(b.ranges), kib(b.rescan), format_ratio(b.rescan, b.ranges), "<= 1.2x", kib(b.first),
               kib(b.nocover), kib(b.bare), format_ratio(b.bare, b.ranges), kib(b.file_size),
               b.sample_tables > 0 ? kib(b.sample_tables) : "-",
               // Reading the sample tables would add their size to what the tag needs.
               b.sample_tables <= 0 ? "-" : b.rescan < b.ranges + b.sample_tables / 2 ? "no (goal no)" : "yes (goal no)"});
  }
  bytes.print(options.markdown);

  std::printf("\nThreads: files per second, rescan (bare TagLib beside it), %u cores, load average %s\n", cores,
              load_average().c_str());
  std::vector<std::string> header = {"format"};
  for (const int t : options.threads) {
    header.push_back(std::to_string(t) + " thr");
    if (t > 1) header.push_back("scaling (goal, bare)");
  }
  Table scaling(header);
  for (const auto& group : groups) {
    const Modes modes{plugin, group.format, picture};
    std::map<int, std::vector<double>> rescan_rate, bare_rate;
    for (int run = 0; run < options.runs; ++run) {
      for (const int threads : options.threads) {
        const size_t min_calls = kMinCalls * static_cast<size_t>(threads);
        rescan_rate[threads].push_back(
            run_pass(group.files, threads, [&](const std::string& f) { return modes.extract(f, true); }, nullptr,
                     min_calls)
                .calls_per_second());
        bare_rate[threads].push_back(
            run_pass(group.files, threads, [&](const std::string& f) { return modes.bare(f); }, nullptr, min_calls)
                .calls_per_second());
      }
    }
    std::vector<std::string> row = {group.name};
    const double one = median(rescan_rate[options.threads.front()]);
    const double bare_one = median(bare_rate[options.threads.front()]);
    for (const int threads : options.threads) {
      const double rate = median(rescan_rate[threads]);
      row.push_back(format_figure(rate));
      if (threads > 1) {
        const double goal = 0.75 * std::min<double>(threads, cores);
        most_threads_scaling[group.name] = format_ratio(rate, one) + " (>= " + format_figure(goal) + "x)";
        row.push_back(format_ratio(rate, one) + " (>= " + format_figure(goal) + "x, " +
                      format_ratio(median(bare_rate[threads]), bare_one) + ")");
      }
    }
    scaling.add(row);
  }
  scaling.print(options.markdown);

  std::printf("\nPeak resident memory (VmHWM of a fresh child doing one pass)\n");
  const int most_threads = *std::max_element(options.threads.begin(), options.threads.end());
  const std::string many = std::to_string(most_threads) + " thr";
  Table memory({"format", "idle", "bare 1 thr", "rescan 1 thr", "first 1 thr", "goal 1 thr", "bare " + many,
                "rescan " + many, "goal " + many});
  for (const auto& group : groups) {
    const double picture_kib = static_cast<double>(picture.size()) / 1024;
    const long long idle = child_peak_kib(options, "idle", group, 1);
    const long long bare_one = child_peak_kib(options, "bare", group, 1);
    const long long rescan_one = child_peak_kib(options, "rescan", group, 1);
    const long long first_one = child_peak_kib(options, "first", group, 1);
    const long long bare_many = child_peak_kib(options, "bare", group, most_threads);
    const long long rescan_many = child_peak_kib(options, "rescan", group, most_threads);
    auto mib = [](double k) { return k < 0 ? std::string("-") : format_figure(k / 1024) + " MiB"; };
    memory.add({group.name, mib(idle), mib(bare_one), mib(rescan_one), mib(first_one),
                "< " + mib(bare_one + 2 * picture_kib), mib(bare_many), mib(rescan_many),
                "< " + mib(bare_many + 2 * picture_kib * most_threads)});
  }
  memory.print(options.markdown);

  // The summary for the README.
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i > 0 ? " " : "") + std::string(argv[i]);
  std::printf("\nSummary (per file, warm cache, median of %d runs, %u cores; %s)\n", options.runs, cores,
              command.c_str());
  const std::string threads_header = std::to_string(options.threads.back()) + " threads";
  Table summary({"format", "extract_metadata", "bare TagLib", "ratio (goal <= 1.25x)", "ffprobe",
                 "ffprobe / vornelle (goal)", "bytes read / tag bytes (goal <= 1.2x)", threads_header});
  for (const auto& group : groups) {
    const Timings& t = timings[group.name];
    summary.add({group.name, format_figure(t.at("rescan")) + " ms", format_figure(t.at("bare")) + " ms",
                 format_ratio(t.at("rescan"), t.at("bare")), format_figure(t.at("ffprobe")) + " ms",
                 format_ratio(t.at("ffprobe"), t.at("rescan")) + " (>= " + format_figure(group.goal_vs_ffprobe) +
                     "x)",
                 bytes_ratio[group.name], most_threads_scaling[group.name]});
  }
  summary.print(true);

  delete_covers([&] {
    std::vector<std::string> all;
    for (const auto& group : groups) all.insert(all.end(), group.files.begin(), group.files.end());
    return all;
  }());

  // The writing benchmark lives beside this one when the write path is built.
  const fs::path write_bench = fs::path(own_executable()).parent_path() / "write_bench";
  if (fs::exists(write_bench)) {
    std::printf("\nWrite figures (%s)\n", write_bench.c_str());
    std::fflush(stdout);
    const ChildResult result = run_child({write_bench.string()}, ChildOutput::Inherit, false);
    if (result.status != 0) std::printf("  write_bench exited with status %d\n", result.status);
  } else {
    std::printf("\nWrite figures: %s not built\n", write_bench.c_str());
  }
  return 0;
}
