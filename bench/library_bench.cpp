// Library-scale speed of extract_metadata through the real boundary (the built plugin,
// loaded with dlopen), against ffprobe per file, against a TagLib FileRef read of the same
// fields and against two floors of its own: a bare TagLib read and a reader of only the
// bytes the tag occupies. Also counts the reads of one extraction with strace and times
// vornelle-scan on one thread against the in-process loop. Prints tables with the goals
// beside the figures; nothing is asserted.
//
// Usage: library_bench LIBRARY_DIR [--runs N] [--ffprobe-sample N] [--threads 1,2,4,8]
//                      [--plugin PATH] [--markdown] [--fileref-only]
//                      [--reads-only]
// LIBRARY_DIR is made by scripts/bench-library.sh. Internal: library_bench --child MODE
// LIBRARY_DIR GROUP THREADS runs one mode once and prints its peak resident memory;
// library_bench --child-one MODE FILE FORMAT extracts (or reads with FileRef) one file once,
// for strace to count its reads.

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
  // A variant of a main group made for one goal (picture size, description length): timed
  // against TagLib, not against ffprobe, threads or memory.
  bool variant = false;
};

constexpr const char* kCover15m = "m4b 15 MB cover";
constexpr const char* kCover10k = "m4b 10 KB cover";
constexpr const char* kDescription1m = "m4b 1 MB description";

struct Options {
  std::string library_dir;
  std::string plugin_path = VORNELLE_LIBRARY_PATH;
  int runs = 7;
  int ffprobe_sample = 5;
  std::vector<int> threads = {1, 2, 4, 8};
  bool markdown = false;
  // Only the comparison with FileRef: rescan, no cover and FileRef timed, nothing else.
  bool fileref_only = false;
  // Only the table of reads per file (strace): a quick check of a change to the read path.
  bool reads_only = false;
};

std::vector<Group> find_groups(const std::string& library_dir) {
  std::vector<Group> groups = {{"mp3", Format::Mp3, {}, 200},
                               {"flac", Format::Flac, {}, 200},
                               {"opus", Format::Opus, {}, 30},
                               {"vorbis", Format::Vorbis, {}, 30},
                               {"m4b moov first", Format::M4b, {}, 200},
                               {"m4b moov last", Format::M4b, {}, 200},
                               {kCover15m, Format::M4b, {}, 200, true},
                               {kCover10k, Format::M4b, {}, 200, true},
                               {kDescription1m, Format::M4b, {}, 200, true}};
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
    if (ext == ".ogg") index = 3;
    if (ext == ".m4b") {
      index = parent.starts_with("moovlast")   ? 5
              : parent.starts_with("cover15m") ? 6
              : parent.starts_with("cover10k") ? 7
              : parent.starts_with("desc1m")   ? 8
                                               : 4;
    }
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
  bool fileref(const std::string& file) const { return fileref_read(file).ok; }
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
  // The median of the ratios of two modes timed in the same rounds.
  double ratio(const std::string& numerator, const std::string& denominator) const {
    return ratio_of_rounds(numerator, *this, denominator);
  }
  double ratio_of_rounds(const std::string& key, const Timings& other, const std::string& other_key) const {
    const auto a = runs.find(key);
    const auto b = other.runs.find(other_key);
    if (a == runs.end() || b == other.runs.end()) return 0;
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
      if (b->second[i] > 0) ratios.push_back(a->second[i] / b->second[i]);
    }
    return median(ratios);
  }
};

std::string format_times(double ratio) { return ratio <= 0 ? "-" : format_figure(ratio) + "x"; }

// "yes" or "no" against a goal that the figure stays at or under `limit`.
std::string meets(double figure, double limit) { return figure <= 0 ? "-" : figure <= limit ? "yes" : "no"; }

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
    if (mode == "fileref") action = [&](const std::string& f) { return modes.fileref(f); };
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

Format format_named(const std::string& name) {
  if (name == "mp3") return Format::Mp3;
  if (name == "flac") return Format::Flac;
  if (name == "opus") return Format::Opus;
  if (name == "vorbis") return Format::Vorbis;
  return Format::M4b;
}

std::string format_name(Format format) {
  switch (format) {
    case Format::Mp3: return "mp3";
    case Format::Flac: return "flac";
    case Format::Opus: return "opus";
    case Format::Vorbis: return "vorbis";
    case Format::M4b: return "m4b";
  }
  return "m4b";
}

int run_child_one(int argc, char** argv) {
  // --child-one MODE FILE FORMAT [--plugin PATH]
  if (argc < 5) return 2;
  const std::string mode = argv[2];
  const std::string file = argv[3];
  const Format format = format_named(argv[4]);
  std::string plugin_path = VORNELLE_LIBRARY_PATH;
  if (argc >= 7 && std::strcmp(argv[5], "--plugin") == 0) plugin_path = argv[6];
  if (mode == "fileref") return fileref_read(file).ok ? 0 : 1;
  if (mode == "bare") return bare_taglib_read(file, format).ok ? 0 : 1;
  const Plugin plugin(plugin_path);
  ToolSetup tools;
  initialize(plugin, tools.plain_dir());
  if (mode != "rescan" && mode != "nocover") return 2;
  return plugin.invoke_status("extract_metadata", extract_params(file, mode == "rescan")) == 0 ? 0 : 1;
}

// The reads one child made on one file, from strace's trace of read-like calls with the
// descriptors' paths (-y).
struct ReadTrace {
  bool ok = false;
  int calls = 0;
  long long bytes = 0;
};

ReadTrace trace_reads(const std::string& strace, const Options& options, const std::string& mode,
                      const std::string& file, Format format) {
  ReadTrace trace;
  const std::string log = (fs::temp_directory_path() / ("vornelle-bench-strace-" + std::to_string(getpid()))).string();
  const ChildResult result =
      run_child({strace, "-f", "-qq", "-y", "-e", "trace=read,pread64,readv,preadv,preadv2", "-o", log,
                 own_executable(), "--child-one", mode, file, format_name(format), "--plugin", options.plugin_path});
  const std::string text = read_whole(log);
  unlink(log.c_str());
  if (result.status != 0) return trace;
  trace.ok = true;
  const std::string marker = "<" + file + ">";
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    const size_t where = line.find(marker);
    if (where == std::string_view::npos || where > line.find(',')) continue;
    ++trace.calls;
    const size_t equals = line.rfind(" = ");
    if (equals != std::string_view::npos) {
      const long long n = std::strtoll(std::string(line.substr(equals + 3)).c_str(), nullptr, 10);
      if (n > 0) trace.bytes += n;
    }
  }
  return trace;
}

// The atoms a reader must reach to get to ilst: the top-level atoms up to moov, then udta,
// meta and ilst. Returns the count and the path, e.g. "ftyp free mdat moov udta meta ilst".
std::pair<int, std::string> mp4_path_to_ilst(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, ""};
  struct stat st {};
  fstat(fd, &st);
  auto header = [&](long long at, std::string& type) -> long long {
    unsigned char b[16];
    if (pread(fd, b, 16, at) < 8) return -1;
    type.assign(reinterpret_cast<const char*>(b + 4), 4);
    long long length = static_cast<long long>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
    if (length == 1) {
      length = 0;
      for (int i = 8; i < 16; ++i) length = length << 8 | b[i];
    } else if (length == 0) {
      length = st.st_size - at;
    }
    return length;
  };
  int count = 0;
  std::string path;
  // Finds `wanted` among the children of [begin, end), counting the atoms stepped over when
  // `count_siblings` (only at the top level, where they are apart on disk).
  auto find = [&](long long begin, long long end, const std::string& wanted, bool count_siblings,
                  long long& found_end) -> long long {
    for (long long at = begin; at + 8 <= end;) {
      std::string type;
      const long long length = header(at, type);
      if (length < 8) return -1;
      if (count_siblings || type == wanted) {
        ++count;
        path += (path.empty() ? "" : " ") + type;
      }
      if (type == wanted) {
        found_end = at + length;
        return at;
      }
      at += length;
    }
    return -1;
  };
  long long end = 0;
  long long moov = find(0, st.st_size, "moov", true, end);
  long long udta = moov < 0 ? -1 : find(moov + 8, end, "udta", false, end);
  long long meta = udta < 0 ? -1 : find(udta + 8, end, "meta", false, end);
  long long ilst = meta < 0 ? -1 : find(meta + 12, end, "ilst", false, end);
  close(fd);
  if (ilst < 0) return {0, path};
  return {count, path};
}

// The goal for the reads of one extraction: the regions the tag needs, plus one.
std::string reads_goal(const Group& group) {
  switch (group.format) {
    case Format::Mp3:
    case Format::Flac: return "<= 3";
    case Format::M4b: {
      const auto [atoms, path] = mp4_path_to_ilst(group.files.front());
      return atoms > 0 ? "<= " + std::to_string(atoms + 1) + " (" + path + ", +1)" : "-";
    }
    default: return "-";
  }
}

// The extraction a host scan does (rescan, one thread), through vornelle-scan and through
// the in-process loop, over the same paths: a directory per file holding a link to the file
// and to its cover, repeated up to kMinCalls files so the scan's clock times calls. The scan
// takes only the names detect accepts, so an M4B is linked as .m4a (the same container).
class ScanLinks {
 public:
  explicit ScanLinks(const Group& group) {
    std::string pattern = (fs::temp_directory_path() / "vornelle-bench-scan-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    const size_t count = std::max(kMinCalls, group.files.size());
    for (size_t i = 0; i < count; ++i) {
      const fs::path source = fs::canonical(group.files[i % group.files.size()]);
      char name[16];
      std::snprintf(name, sizeof name, "%04zu", i);
      const fs::path dir = root_ / name;
      fs::create_directories(dir);
      fs::path link = dir / source.filename();
      if (link.extension() == ".m4b") link.replace_extension(".m4a");
      fs::create_symlink(source, link);
      files_.push_back(link.string());
      for (const char* cover : kCoverNames) {
        if (fs::exists(source.parent_path() / cover)) fs::create_symlink(source.parent_path() / cover, dir / cover);
      }
    }
  }
  ~ScanLinks() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ScanLinks(const ScanLinks&) = delete;
  ScanLinks& operator=(const ScanLinks&) = delete;
  const fs::path& root() const { return root_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  fs::path root_;
  std::vector<std::string> files_;
};

struct ScanRun {
  double loop_ms = 0;  // per file, from the scan's own summary ("N files/s")
  double wall_ms = 0;  // per file, the whole process: start, plugin load, walk, calls
};

ScanRun run_scan(const std::string& scan, const Options& options, const ScanLinks& links) {
  ScanRun out;
  const std::string command = "'" + scan + "' '" + links.root().string() + "' --jobs 1 --no-ffprobe --library '" +
                              fs::absolute(options.plugin_path).string() + "' 2>&1 >/dev/null";
  const double start = now_ms();
  const ChildResult result = run_child({"/bin/sh", "-c", command});
  const double files = static_cast<double>(links.files().size());
  out.wall_ms = (now_ms() - start) / files;
  const size_t rate_at = result.output.find(" files/s)");
  if (result.status == 0 && rate_at != std::string::npos) {
    const size_t open = result.output.rfind('(', rate_at);
    const double rate = std::strtod(result.output.c_str() + open + 1, nullptr);
    if (rate > 0) out.loop_ms = 1000 / rate;
  }
  return out;
}

// Reads of one extraction, counted by strace on a child that extracts one file; returns each
// group's reads beside its goal, for the summary.
std::map<std::string, std::string> print_reads(const Options& options, const std::vector<Group>& groups,
                                               const Plugin& plugin, const std::string& picture) {
  const std::string strace = find_on_path("strace");
  std::map<std::string, std::string> reads_summary;
  if (strace.empty()) {
    std::printf("\nReads per file: skipped, strace is not installed\n");
  } else {
    std::printf("\nReads per file (strace -f -y of a child extracting the first file once: read, pread64, readv,\n"
                "  preadv on the file's descriptors; tag bytes: the byte ranges the tag occupies)\n");
    Table reads({"format", "mode", "reads", "goal", "bytes read", "tag bytes", "read / tag", "goal",
                 "tag without picture", "read / that"});
    for (const auto& group : groups) {
      const std::string file = fs::canonical(group.files.front()).string();
      const Modes modes{plugin, group.format, picture};
      modes.extract(file, true);  // the rescan finds its cover file
      const double tag = static_cast<double>(read_tag_ranges(file, group.format).bytes);
      const double tag_alone = static_cast<double>(read_tag_ranges(file, group.format, Picture::Skipped).bytes);
      const std::string goal = reads_goal(group);
      for (const char* mode : {"rescan", "nocover", "fileref"}) {
        const ReadTrace trace = trace_reads(strace, options, mode, file, group.format);
        if (!trace.ok) {
          reads.add({group.name, mode, "failed"});
          continue;
        }
        const bool ours = std::strcmp(mode, "fileref") != 0;
        const double bytes = static_cast<double>(trace.bytes);
        reads.add({group.name, mode, std::to_string(trace.calls), ours ? goal : "", kib(bytes), kib(tag),
                   format_ratio(bytes, tag), ours ? "<= 1.25x" : "", kib(tag_alone), format_ratio(bytes, tag_alone)});
        if (std::strcmp(mode, "rescan") == 0) {
          reads_summary[group.name] = std::to_string(trace.calls) + " (" + goal.substr(0, goal.find(' ', 3)) + ")";
        }
      }
    }
    reads.print(options.markdown);
  }
  return reads_summary;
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
    } else if (arg == "--fileref-only") {
      options.fileref_only = true;
    } else if (arg == "--reads-only") {
      options.reads_only = true;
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
  if (argc >= 2 && std::strcmp(argv[1], "--child-one") == 0) return run_child_one(argc, argv);
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: %s LIBRARY_DIR [--runs N] [--ffprobe-sample N] [--threads 1,2,4,8] [--plugin PATH] "
                 "[--markdown] [--fileref-only] [--reads-only]\n",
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
  if (options.reads_only) {
    print_reads(options, groups, plugin, picture);
    return 0;
  }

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
      if (options.fileref_only) {
        record("rescan", group.files, [&](const std::string& f) { return modes.extract(f, true); });
        record("nocover", group.files, [&](const std::string& f) { return modes.extract(f, false); });
        record("fileref", group.files, [&](const std::string& f) { return modes.fileref(f); });
        continue;
      }
      // The first scan's covers stay for the rescans (a variant's come from the checks above).
      if (!group.variant) {
        record_fresh("first", [&](const std::string& f) { return modes.extract(f, true); },
                     [&] { delete_covers(group.files); });
      }
      record("rescan", group.files, [&](const std::string& f) { return modes.extract(f, true); });
      record("nocover", group.files, [&](const std::string& f) { return modes.extract(f, false); });
      record("fileref", group.files, [&](const std::string& f) { return modes.fileref(f); });
      record("bare", group.files, [&](const std::string& f) { return modes.bare(f); });
      record("ranges", group.files, [&](const std::string& f) { return modes.ranges(f); });
      if (group.variant) continue;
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
  Table times({"format", "first", "rescan", "no cover", "no cover+ffprobe", "FileRef", "bare TagLib",
               "byte ranges", "write", "bare+write", "ffprobe"});
  for (const auto& group : groups) {
    const Timings& t = timings[group.name];
    auto cell = [&](const std::string& key) {
      if (!t.runs.contains(key)) return std::string("-");
      std::string text = format_figure(t.at(key));
      if (t.failures.at(key) > 0) text += " (" + std::to_string(t.failures.at(key)) + " failed)";
      return text;
    };
    times.add({group.name, cell("first"), cell("rescan"), cell("nocover"), cell("nocover+ffprobe"), cell("fileref"),
               cell("bare"), cell("ranges"), cell("write"), cell("bare+write"), cell("ffprobe")});
  }
  times.print(options.markdown);

  std::printf("\nAgainst a TagLib FileRef read of title, artist, album, genre, comment and length\n"
              "  (median of the per-round ratios; no cover: extract_cover false, no ffprobe reachable)\n");
  Table against_fileref({"format", "rescan / FileRef", "no cover / FileRef", "goal", "met"});
  for (const auto& group : groups) {
    if (group.name == kCover15m || group.name == kCover10k) continue;
    const Timings& t = timings[group.name];
    const double limit = group.name == kDescription1m ? 1.5 : 0.8;
    const double rescan = t.ratio("rescan", "fileref");
    const double nocover = t.ratio("nocover", "fileref");
    against_fileref.add({group.name, format_times(rescan), format_times(nocover), limit > 1 ? "<= 1.5x" : "<= 0.8x",
                         meets(std::max(rescan, nocover), limit)});
  }
  against_fileref.print(options.markdown);
  if (options.fileref_only) return 0;

  std::string cover_summary;  // for the summary
  if (timings.contains(kCover15m) && timings.contains(kCover10k)) {
    const Group& big = *std::find_if(groups.begin(), groups.end(), [](const Group& g) { return g.name == kCover15m; });
    std::printf("\nPicture size when the picture is not needed: the same M4B with a 15 MB and a 10 KB cover\n"
                "  (median of the per-round ratios; bytes: rchar around one call, against the tag's bytes without\n"
                "  the picture)\n");
    Table covers({"mode", "15 MB ms", "10 KB ms", "15 MB / 10 KB", "goal", "FileRef 15 MB / 10 KB", "15 MB bytes read",
                  "tag without picture", "picture bytes read (goal no)"});
    const Timings& tb = timings[kCover15m];
    const Timings& ts = timings[kCover10k];
    const Modes big_modes{plugin, Format::M4b, picture};
    ReadCounter counter;
    const std::string& file = big.files.front();
    const double tag_bytes = static_cast<double>(read_tag_ranges(file, Format::M4b, Picture::Skipped).bytes);
    const double with_picture = static_cast<double>(read_tag_ranges(file, Format::M4b).bytes);
    for (const auto& [key, label, cover] : {std::tuple{"rescan", "rescan", true}, {"nocover", "no cover", false}}) {
      counter.start();
      big_modes.extract(file, cover);
      const double read = static_cast<double>(counter.stop());
      const double ratio = tb.ratio_of_rounds(key, ts, key);
      covers.add({label, format_figure(tb.at(key)), format_figure(ts.at(key)), format_times(ratio), "<= 1.2x",
                  format_times(tb.ratio_of_rounds("fileref", ts, "fileref")), kib(read), kib(tag_bytes),
                  read > tag_bytes + (with_picture - tag_bytes) / 2 ? "yes" : "no"});
      cover_summary += std::string(cover_summary.empty() ? "" : ", ") + label + " " + format_times(ratio);
    }
    covers.print(options.markdown);
  }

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
    bytes.add({group.name, kib(b.ranges), kib(b.rescan), format_ratio(b.rescan, b.ranges), "<= 1.25x", kib(b.first),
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
    if (group.variant) continue;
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
    if (group.variant) continue;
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

  const std::map<std::string, std::string> reads_summary = print_reads(options, groups, plugin, picture);

  // vornelle-scan on one thread against the in-process loop over the same paths.
  const fs::path scan = fs::path(own_executable()).parent_path().parent_path() / "vornelle-scan";
  std::map<std::string, std::string> scan_summary;
  if (!fs::exists(scan)) {
    std::printf("\nvornelle-scan: %s not built\n", scan.c_str());
  } else {
    std::printf("\nvornelle-scan --jobs 1 --no-ffprobe against the in-process loop (rescan, 1 thread), over links\n"
                "  to each group's files (at least %zu; median of %d interleaved rounds; scan loop: from the\n"
                "  scan's own files/s; whole process: start, plugin load and walk included)\n",
                kMinCalls, options.runs);
    Table scans({"format", "in-process ms", "scan loop ms", "scan whole process ms", "scan speed / in-process",
                 "goal", "met"});
    initialize(plugin, tools.plain_dir());
    for (const auto& group : groups) {
      if (group.variant) continue;
      if (group.format == Format::Mp3) {
        scans.add({group.name, "-", "not scanned: detect does not accept .mp3"});
        continue;
      }
      const ScanLinks links(group);
      const Modes modes{plugin, group.format, picture};
      std::vector<double> loop, in_process, wall, ratios;
      for (int run = -1; run < options.runs; ++run) {  // run -1 warms up
        const ScanRun scanned = run_scan(scan.string(), options, links);
        const double ms = run_pass(links.files(), 1, [&](const std::string& f) { return modes.extract(f, true); },
                                   nullptr, 0)
                              .ms_per_call();
        if (run < 0 || scanned.loop_ms <= 0) continue;
        loop.push_back(scanned.loop_ms);
        wall.push_back(scanned.wall_ms);
        in_process.push_back(ms);
        ratios.push_back(ms / scanned.loop_ms);
      }
      if (ratios.empty()) {
        scans.add({group.name, "-", "scan failed"});
        continue;
      }
      const double ratio = median(ratios);
      scans.add({group.name, format_figure(median(in_process)), format_figure(median(loop)),
                 format_figure(median(wall)), format_times(ratio), ">= 0.95x", ratio >= 0.95 ? "yes" : "no"});
      scan_summary[group.name] = format_times(ratio);
    }
    scans.print(options.markdown);
  }

  // The summary for the README.
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i > 0 ? " " : "") + std::string(argv[i]);
  std::printf("\nSummary (per file, warm cache, median of %d runs, %u cores; %s)\n", options.runs, cores,
              command.c_str());
  const std::string threads_header = std::to_string(options.threads.back()) + " threads";
  Table summary({"format", "extract_metadata", "FileRef", "rescan / FileRef (goal <= 0.8x)",
                 "no cover / FileRef (goal <= 0.8x)", "reads (goal)", "bytes read / tag bytes (goal <= 1.25x)",
                 "ffprobe / vornelle (goal)", "scan / in-process (goal >= 0.95x)", threads_header});
  for (const auto& group : groups) {
    if (group.name == kCover15m || group.name == kCover10k) continue;
    const Timings& t = timings[group.name];
    const std::string limit = group.name == kDescription1m ? " (goal <= 1.5x)" : "";
    auto or_dash = [](const std::map<std::string, std::string>& m, const std::string& key) {
      const auto it = m.find(key);
      return it == m.end() ? std::string("-") : it->second;
    };
    summary.add({group.name, format_figure(t.at("rescan")) + " ms", format_figure(t.at("fileref")) + " ms",
                 format_times(t.ratio("rescan", "fileref")) + limit, format_times(t.ratio("nocover", "fileref")) + limit,
                 or_dash(reads_summary, group.name), or_dash(bytes_ratio, group.name),
                 group.variant ? "-"
                               : format_ratio(t.at("ffprobe"), t.at("rescan")) + " (>= " +
                                     format_figure(group.goal_vs_ffprobe) + "x)",
                 or_dash(scan_summary, group.name), or_dash(most_threads_scaling, group.name)});
  }
  summary.print(true);
  if (!cover_summary.empty()) std::printf("\n15 MB / 10 KB cover (goal <= 1.2x): %s\n", cover_summary.c_str());

  delete_covers([&] {
    std::vector<std::string> all;
    for (const auto& group : groups) all.insert(all.end(), group.files.begin(), group.files.end());
    return all;
  }());

  return 0;
}
