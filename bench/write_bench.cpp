// Prints what write_metadata's edits cost beside their goals, with the bytes each one wrote:
//   - a title change that fits the room, on a 2-hour M4B with a 1 MB cover and on an MP3
//     (TagLib's own save of the same change beside it, and the sync floor: the system calls
//     of the rollback journal's commit alone, the same four syncs of a 9-byte change, timed
//     on the same file system right after each edit);
//   - a tag that grows at the end of a 20-hour M4B with moov last;
//   - a tag that grows at the front of a 20-hour M4B with moov first, on the default file
//     system (against cp plus fsync of the same file, ratio per round) and on every file
//     system given with --fs (XFS with reflink and btrfs images that scripts/bench.sh mounts),
//     where the edit shares the audio's extents and writes the front alone; beside it, rm of
//     a cached copy of the file, which every replace-by-rename pays when the replaced file's
//     last descriptor closes (btrfs drops its cached pages then);
//   - the same for a 20-hour MP3 (made from mp3.source by repeating its frames, kept beside
//     the sources as 20h-mp3.source), and the small edit that follows the grown one on the
//     same file: where extents are shared, the grown tag leaves its block remainder as room,
//     which that edit fits.
// Each edit starts from a fresh, flushed copy of its source, so a grown tag grows every time.
// Figures are medians of --runs rounds; warm page cache for the sources.
//
// usage: write_bench SOURCE_DIR [--runs N] [--fits-only] [--fs NAME=DIR]... [--skipped NAME=REASON]...
// --fits-only prints the first table alone (quick, and what a profiler should look at).
// SOURCE_DIR is the benchmark library's .write directory (scripts/bench-library.sh makes it):
// mp3.source, cover1m.source, 20h-moovlast.source, 20h-moovfirst.source.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "support/measure.h"
#include "write/write_metadata.h"

namespace {

namespace fs = std::filesystem;
using namespace vornelle::bench;

struct Options {
  fs::path sources;
  int runs = 5;
  bool fits_only = false;
  std::vector<std::pair<std::string, fs::path>> file_systems;
  std::vector<std::pair<std::string, std::string>> skipped;
};

// What one edit cost: time, bytes handed to write-like calls (wchar) and bytes the kernel
// sent or will send to storage for it (write_bytes).
struct Edit {
  double ms = -1;
  long long written = 0;
  long long to_storage = 0;
};

struct IoCounters {
  long long wchar = proc_counter("/proc/self/io", "wchar");
  long long write_bytes = proc_counter("/proc/self/io", "write_bytes");
};

// Calls write_metadata with standard error silenced.
Edit timed_write(const fs::path& path, const std::string& title) {
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  const IoCounters before;
  const double start = now_ms();
  const vornelle::MethodResult result =
      vornelle::write_metadata(vornelle::Json{{"file_path", path.string()}, {"title", title}});
  Edit edit{now_ms() - start, 0, 0};
  const IoCounters after;
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
  edit.written = after.wchar - before.wchar;
  edit.to_storage = after.write_bytes - before.write_bytes;
  if (!result.ok()) {
    std::fprintf(stderr, "write of %s failed: %s\n", path.c_str(), result.error().c_str());
    edit.ms = -1;
  }
  return edit;
}

void flush_to_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A byte copy (never a reflink, so the copy owns its blocks like a user's file), flushed so
// that its write-back does not run during the edit being timed.
bool fresh_copy(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20);
  while (ok) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = ::write(out, buf.data(), static_cast<size_t>(n)) == n;
  }
  if (out >= 0) ok = ::fsync(out) == 0 && ok;
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return ok;
}

// cp of the file plus the fsync a safe save must add before its rename.
double timed_cp_fsync(const fs::path& from, const fs::path& to) {
  const double start = now_ms();
  const std::string command = "cp --reflink=never '" + from.string() + "' '" + to.string() + "'";
  const int status = std::system(command.c_str());
  flush_to_disk(to);
  const double ms = now_ms() - start;
  fs::remove(to);
  return status == 0 ? ms : -1;
}

// TagLib's own save of a title through FileRef, open included as in write_metadata.
double timed_taglib_save(const fs::path& path, const std::string& title) {
  const double start = now_ms();
  TagLib::FileRef file(path.c_str());
  if (file.isNull() || file.tag() == nullptr) return -1;
  file.tag()->setTitle(TagLib::String(title, TagLib::String::UTF8));
  const bool saved = file.save();
  const double ms = now_ms() - start;
  return saved ? ms : -1;
}

std::string ms_cell(const std::vector<double>& values) {
  for (const double v : values) {
    if (v < 0) return "failed";
  }
  return values.empty() ? "-" : format_figure(median(values));
}

std::string bytes_cell(const std::vector<Edit>& edits, long long Edit::*field) {
  std::vector<double> values;
  for (const Edit& edit : edits) values.push_back(static_cast<double>(edit.*field));
  const double bytes = median(values);
  if (bytes < 1024) return format_figure(bytes) + " B";
  if (bytes < 1024 * 1024) return format_figure(bytes / 1024) + " KiB";
  return format_figure(bytes / 1024 / 1024) + " MiB";
}

std::vector<double> times_of(const std::vector<Edit>& edits) {
  std::vector<double> out;
  for (const Edit& edit : edits) out.push_back(edit.ms);
  return out;
}

std::string meets(const std::vector<double>& values, double limit) {
  const std::string cell = ms_cell(values);
  if (cell == "-" || cell == "failed") return "-";
  return median(values) <= limit ? "yes" : "no";
}

std::string size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? "-" : format_figure(static_cast<double>(size) / 1e6) + " MB";
}

// The system calls an in-place commit of a 9-byte change makes, without anything that
// decides what to write: the journal created and written, synced, its directory synced; the
// file written and synced; the journal removed, the directory synced and the journal closed.
// `file` is a scratch file in the directory of the edits.
double timed_sync_floor(const fs::path& file) {
  const fs::path journal = file.parent_path() / ".floor-journal";
  const double start = now_ms();
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  const int jfd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const std::string record(105, 'j');
  bool ok = fd >= 0 && jfd >= 0 && ::pwrite(jfd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
  ok = ok && ::fsync(jfd) == 0;
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dir >= 0 && ::fsync(dir) == 0;
  ok = ok && ::pwrite(fd, "Title six", 9, 4096) == 9 && ::fdatasync(fd) == 0;
  ok = ok && ::unlink(journal.c_str()) == 0 && ::fsync(dir) == 0;
  if (dir >= 0) ::close(dir);
  if (jfd >= 0) ::close(jfd);
  if (fd >= 0) ::close(fd);
  const double ms = now_ms() - start;
  ::unlink(journal.c_str());
  return ok ? ms : -1;
}

// A title change of the same length after a first write made room: no byte but the title's
// needs to change.
void fitting_the_room(const Options& options, const fs::path& work, Table& table) {
  const fs::path scratch = work / "floor.bin";
  if (!fresh_copy(options.sources / "mp3.source", scratch)) fs::remove(scratch);
  for (const auto& [label, source, extension] :
       {std::tuple{"M4B, 2 h, 1 MB cover", "cover1m.source", ".m4b"}, {"MP3, 10 min, 300 KB cover", "mp3.source", ".mp3"}}) {
    const fs::path file = work / (std::string("fits") + extension);
    const fs::path taglib_file = work / (std::string("taglib") + extension);
    if (!fresh_copy(options.sources / source, file) || timed_write(file, "Title one").ms < 0) {
      table.add({label, size_of(options.sources / source), "failed"});
      continue;
    }
    std::vector<Edit> edits;
    std::vector<double> taglib, floor, above_floor;
    for (int run = 0; run < options.runs; ++run) {
      edits.push_back(timed_write(file, run % 2 == 0 ? "Title two" : "Title six"));
      floor.push_back(timed_sync_floor(scratch));
      if (edits.back().ms >= 0 && floor.back() >= 0) above_floor.push_back(edits.back().ms - floor.back());
      fresh_copy(file, taglib_file);
      taglib.push_back(timed_taglib_save(taglib_file, run % 2 == 0 ? "Title six" : "Title two"));
    }
    const std::vector<double> times = times_of(edits);
    table.add({label, size_of(file), ms_cell(times), "<= 1 ms", meets(times, 1), ms_cell(floor),
               above_floor.empty() ? "-" : format_figure(median(above_floor)), ms_cell(taglib),
               bytes_cell(edits, &Edit::written), bytes_cell(edits, &Edit::to_storage)});
    fs::remove(file);
    fs::remove(taglib_file);
  }
  fs::remove(scratch);
}

// A title 480 bytes longer than the room: the tag grows. Each round edits a fresh copy and
// times cp plus fsync of the same source on the same file system, and rm of a cached copy.
struct Growth {
  std::vector<Edit> edits;
  std::vector<double> cp, ratios, rm;
};

// rm of a freshly written (so fully cached) copy of `source`.
double timed_rm_cached(const fs::path& source, const fs::path& copy) {
  if (!fresh_copy(source, copy)) return -1;
  const double start = now_ms();
  const bool removed = ::unlink(copy.c_str()) == 0;
  const double ms = now_ms() - start;
  return removed ? ms : -1;
}

Growth grow(const Options& options, const fs::path& source, const fs::path& dir, const std::string& title,
            const std::string& extension = ".m4b", std::vector<Edit>* following = nullptr) {
  Growth out;
  const fs::path file = dir / ("grown" + extension);
  const std::string longer = title + " " + std::string(480, 'x');
  for (int run = 0; run < options.runs; ++run) {
    if (!fresh_copy(source, file)) {
      out.edits.push_back({});
      break;
    }
    const Edit edit = timed_write(file, longer);
    // Five bytes shorter: without room at the front, the audio would move back.
    if (following != nullptr) following->push_back(timed_write(file, title + " " + std::string(475, 'x')));
    const double cp = timed_cp_fsync(source, dir / ("copy" + extension));
    out.edits.push_back(edit);
    out.cp.push_back(cp);
    out.rm.push_back(timed_rm_cached(source, dir / "removed.m4b"));
    if (edit.ms > 0 && cp > 0) out.ratios.push_back(edit.ms / cp);
  }
  fs::remove(file);
  return out;
}

// A 20-hour MP3 made from the 10-minute one, kept beside the sources for the next run.
fs::path long_mp3(const Options& options) {
  const fs::path path = options.sources / "20h-mp3.source";
  if (fs::exists(path)) return path;
  const fs::path partial = options.sources / "20h-mp3.partial.mp3";
  const std::string command = "ffmpeg -nostdin -v error -y -stream_loop 119 -i '" +
                              (options.sources / "mp3.source").string() +
                              "' -map 0:a -c copy -id3v2_version 4 -metadata title='Long book' '" + partial.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  fs::rename(partial, path);
  return path;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto pair = [&]() -> std::optional<std::pair<std::string, std::string>> {
      if (i + 1 >= argc) return std::nullopt;
      const std::string value = argv[++i];
      const size_t equals = value.find('=');
      if (equals == std::string::npos) return std::nullopt;
      return std::pair{value.substr(0, equals), value.substr(equals + 1)};
    };
    if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--fits-only") {
      options.fits_only = true;
    } else if (arg == "--fs") {
      const auto value = pair();
      if (!value) return std::nullopt;
      options.file_systems.emplace_back(value->first, value->second);
    } else if (arg == "--skipped") {
      const auto value = pair();
      if (!value) return std::nullopt;
      options.skipped.push_back(*value);
    } else if (!arg.starts_with("--") && options.sources.empty()) {
      options.sources = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.sources.empty()) return std::nullopt;
  return options;
}

std::string file_system_type(const fs::path& dir) {
  const std::string command = "stat -f -c %T '" + dir.string() + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "re");
  if (pipe == nullptr) return "?";
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
  ::pclose(pipe);
  std::string type = read ? buf : "?";
  while (!type.empty() && (type.back() == '\n' || type.back() == ' ')) type.pop_back();
  return type;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> parsed = parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "usage: %s SOURCE_DIR [--runs N] [--fits-only] [--fs NAME=DIR]... [--skipped NAME=REASON]...\n",
                 argv[0]);
    return 2;
  }
  const Options& options = *parsed;
  for (const char* name : {"mp3.source", "cover1m.source", "20h-moovlast.source", "20h-moovfirst.source"}) {
    if (!fs::exists(options.sources / name)) {
      std::fprintf(stderr, "%s missing (made by scripts/bench-library.sh)\n", (options.sources / name).c_str());
      return 1;
    }
  }
  // Work files beside the sources, on the default file system, in a directory no scan of
  // the library enters.
  std::string pattern = (options.sources / ".work-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const bool markdown = false;
  std::printf("Edits (write_metadata in process, median of %d rounds; written: bytes passed to write calls, "
              "wchar;\n  to storage: write_bytes of /proc/self/io)\n",
              options.runs);

  const std::string default_fs = file_system_type(work);
  std::printf("\nA title change that fits the room (after a first write made it; %s; sync floor: the commit's\n"
              "  system calls alone, timed after each edit; above floor: edit less floor, per round)\n",
              default_fs.c_str());
  const std::vector<std::string> fits_header{"file", "size", "edit ms", "goal", "met", "sync floor ms", "above floor ms",
                                             "TagLib save ms", "written", "to storage"};
  Table fits(fits_header);
  fitting_the_room(options, work, fits);
  fits.print(markdown);
  // In a fresh process glibc serves each buffer of a megabyte or more from pages mapped for it
  // and returns them at the end of the call, so every call faults them in again (most of an
  // M4B edit's time). A long-running host's allocator has usually raised its thresholds by
  // then; this table sets them so, after every other figure is taken.
  auto warm_allocator_table = [&] {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
    std::printf("\nThe same with the allocator keeping what it frees (as a long-running host's does)\n");
    Table warm(fits_header);
    fitting_the_room(options, work, warm);
    warm.print(markdown);
  };
  if (options.fits_only) {
    warm_allocator_table();
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
  }

  std::printf("\nA title 480 bytes longer than the room, 20-hour M4B (%s, fresh copy per round)\n",
              size_of(options.sources / "20h-moovlast.source").c_str());
  Table grown({"layout", "file system", "edit ms", "goal", "met", "cp+fsync ms", "edit / cp+fsync", "goal",
               "written", "to storage", "rm cached ms"});
  {
    const Growth g = grow(options, options.sources / "20h-moovlast.source", work, "Long book (moov last)");
    const auto times = times_of(g.edits);
    grown.add({"moov last (tag at the end)", default_fs, ms_cell(times), "<= 20 ms", meets(times, 20), ms_cell(g.cp),
               g.ratios.empty() ? "-" : format_figure(median(g.ratios)) + "x", "", bytes_cell(g.edits, &Edit::written),
               bytes_cell(g.edits, &Edit::to_storage), ms_cell(g.rm)});
  }
  auto front = [&](const std::string& name, const fs::path& dir, bool shares_extents) {
    // The source on that file system, so that cp and the edit read and write there alone.
    const fs::path source = dir / "20h-moovfirst.m4b.source";
    if (dir != work && !fs::exists(source) && !fresh_copy(options.sources / "20h-moovfirst.source", source)) {
      grown.add({"moov first (tag at the front)", name, "copy to it failed"});
      return;
    }
    const Growth g = grow(options, dir == work ? options.sources / "20h-moovfirst.source" : source, dir,
                          "Long book (moov first)");
    const auto times = times_of(g.edits);
    const double ratio = g.ratios.empty() ? 0 : median(g.ratios);
    grown.add({"moov first (tag at the front)", name, ms_cell(times), shares_extents ? "<= 30 ms" : "",
               shares_extents ? meets(times, 30) : (ratio <= 0 ? "-" : ratio <= 1.1 ? "yes" : "no"), ms_cell(g.cp),
               ratio <= 0 ? "-" : format_figure(ratio) + "x", shares_extents ? "" : "<= 1.1x",
               bytes_cell(g.edits, &Edit::written), bytes_cell(g.edits, &Edit::to_storage), ms_cell(g.rm)});
    if (dir != work) fs::remove(source);
  };
  front(default_fs, work, false);
  for (const auto& [name, dir] : options.file_systems) front(name + " (" + file_system_type(dir) + ")", dir, true);
  for (const auto& [name, reason] : options.skipped) grown.add({"moov first (tag at the front)", name, "skipped: " + reason});
  grown.print(markdown);
  warm_allocator_table();

  const fs::path mp3 = long_mp3(options);
  std::printf("\nThe same for a 20-hour MP3 (%s), and a title 5 bytes shorter right after on the same file\n",
              size_of(mp3).c_str());
  Table mp3_grown({"edit", "file system", "edit ms", "goal", "met", "cp+fsync ms", "edit / cp+fsync", "goal", "written",
                   "to storage", "rm cached ms"});
  auto mp3_front = [&](const std::string& name, const fs::path& dir, bool shares_extents) {
    const fs::path source = dir / "20h.mp3.source";
    if (mp3.empty() || (dir != work && !fs::exists(source) && !fresh_copy(mp3, source))) {
      mp3_grown.add({"tag grown at the front", name, mp3.empty() ? "no source" : "copy to it failed"});
      return;
    }
    std::vector<Edit> following;
    const Growth g = grow(options, dir == work ? mp3 : source, dir, "Long book", ".mp3", &following);
    const auto times = times_of(g.edits);
    const double ratio = g.ratios.empty() ? 0 : median(g.ratios);
    mp3_grown.add({"tag grown at the front", name, ms_cell(times), shares_extents ? "<= 30 ms" : "",
                   shares_extents ? meets(times, 30) : (ratio <= 0 ? "-" : ratio <= 1.1 ? "yes" : "no"), ms_cell(g.cp),
                   ratio <= 0 ? "-" : format_figure(ratio) + "x", shares_extents ? "" : "<= 1.1x",
                   bytes_cell(g.edits, &Edit::written), bytes_cell(g.edits, &Edit::to_storage), ms_cell(g.rm)});
    std::vector<double> following_ratios;
    for (size_t i = 0; i < following.size() && i < g.cp.size(); ++i) {
      if (following[i].ms > 0 && g.cp[i] > 0) following_ratios.push_back(following[i].ms / g.cp[i]);
    }
    const auto following_times = times_of(following);
    mp3_grown.add({"the small edit after it", name, ms_cell(following_times), "", "", ms_cell(g.cp),
                   following_ratios.empty() ? "-" : format_figure(median(following_ratios)) + "x", "",
                   bytes_cell(following, &Edit::written), bytes_cell(following, &Edit::to_storage), ""});
    if (dir != work) fs::remove(source);
  };
  mp3_front(default_fs, work, false);
  for (const auto& [name, dir] : options.file_systems) mp3_front(name + " (" + file_system_type(dir) + ")", dir, true);
  for (const auto& [name, reason] : options.skipped) {
    mp3_grown.add({"tag grown at the front", name, "skipped: " + reason});
  }
  mp3_grown.print(markdown);

  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
