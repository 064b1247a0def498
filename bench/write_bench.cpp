// Prints how long write_metadata takes to change the title of a 2-hour M4B (moov first and
// moov last) and a 10-minute MP3, with and without room in the tag, next to a plain cp of
// the same file as the I/O floor. The files are generated with FFmpeg into a temporary
// directory first (about a minute). Warm page cache; each figure is the median of 5 runs.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "write/write_metadata.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int run(const std::string& command) { return std::system(command.c_str()); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Calls write_metadata with standard error silenced; returns milliseconds, or -1 on failure.
double timed_write(const fs::path& path, const std::string& title) {
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  const auto start = Clock::now();
  const vornelle::MethodResult result = vornelle::write_metadata(vornelle::Json{{"file_path", path.string()}, {"title", title}});
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(null);
  if (!result.ok()) {
    std::fprintf(stderr, "write failed: %s\n", result.error().c_str());
    return -1;
  }
  return ms;
}

// Flushes a file the benchmark just copied, so its write-back does not run during (and slow)
// the save being timed, which a library's long-written files would not do either.
void flush_to_disk(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A cp of the file, and with `durable` the fsync a safe save must add before its rename.
double timed_cp(const fs::path& from, const fs::path& to, bool durable) {
  const auto start = Clock::now();
  run("cp " + from.string() + " " + to.string());
  if (durable) flush_to_disk(to);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  fs::remove(to);
  return ms;
}

// TagLib's own save of a title through FileRef, open included as in write_metadata.
double timed_taglib_save(const fs::path& path, const std::string& title) {
  const auto start = Clock::now();
  TagLib::FileRef file(path.c_str());
  if (file.isNull() || file.tag() == nullptr) return -1;
  file.tag()->setTitle(TagLib::String(title, TagLib::String::UTF8));
  const bool saved = file.save();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return saved ? ms : -1;
}

void report(const char* label, const fs::path& source, const fs::path& dir) {
  const fs::path work = dir / ("work" + source.extension().string());
  const fs::path taglib_work = dir / ("taglib" + source.extension().string());
  std::vector<double> fresh, same_size, taglib_same_size, grown, cp, cp_synced;
  for (int i = 0; i < 5; ++i) {
    fs::copy_file(source, work, fs::copy_options::overwrite_existing);
    flush_to_disk(work);
    // No room yet: the tag as FFmpeg wrote it has no padding, so the audio moves.
    fresh.push_back(timed_write(work, "Title one"));
    // TagLib's own save of the same change on a copy with the same room.
    fs::copy_file(work, taglib_work, fs::copy_options::overwrite_existing);
    flush_to_disk(taglib_work);
    taglib_same_size.push_back(timed_taglib_save(taglib_work, "Title two"));
    // Room left by the first write, title of the same length: the tag is patched in place.
    same_size.push_back(timed_write(work, "Title two"));
    // A longer title: MP4 reuses its free atom; ID3v2 is always re-padded to 1024 bytes,
    // so its tag size changes and the audio moves again.
    grown.push_back(timed_write(work, "A somewhat longer title three"));
    cp.push_back(timed_cp(source, dir / "copy.bin", false));
    cp_synced.push_back(timed_cp(source, dir / "copy.bin", true));
  }
  fs::remove(taglib_work);
  std::printf(
      "%-22s %6.1f MB  no padding %6.1f ms  in place %5.1f ms  TagLib in place %5.1f ms  longer title %6.1f ms  "
      "cp %6.1f ms  cp+fsync %6.1f ms\n%-22s in place / TagLib %4.2fx (goal <= 2x), no padding / cp %4.2fx (goal <= "
      "1.5x), / cp+fsync %4.2fx\n",
      label, static_cast<double>(fs::file_size(source)) / 1e6, median(fresh), median(same_size),
      median(taglib_same_size), median(grown), median(cp), median(cp_synced), "", median(same_size) / median(taglib_same_size),
      median(fresh) / median(cp), median(fresh) / median(cp_synced));
}

}  // namespace

int main() {
  char pattern[] = "/tmp/vornelle-write-bench-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (!made) return 1;
  const fs::path dir = made;
  const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
  const std::string tone = "-f lavfi -i sine=frequency=220:duration=600 ";
  std::printf("generating files in %s ...\n", dir.c_str());
  std::fflush(stdout);
  bool ok = run(ff + tone + "-c:a libmp3lame -b:a 128k " + (dir / "ten.mp3").string()) == 0 &&
            run(ff + tone + "-c:a aac -b:a 64k " + (dir / "ten.m4a").string()) == 0 &&
            run(ff + "-stream_loop 11 -i " + (dir / "ten.m4a").string() + " -c copy -movflags +faststart " +
                (dir / "moov_first.m4b").string()) == 0 &&
            run(ff + "-stream_loop 11 -i " + (dir / "ten.m4a").string() + " -c copy " +
                (dir / "moov_last.m4b").string()) == 0;
  if (ok) {
    report("10-min MP3", dir / "ten.mp3", dir);
    report("2-h M4B, moov first", dir / "moov_first.m4b", dir);
    report("2-h M4B, moov last", dir / "moov_last.m4b", dir);
  }
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
