// Prints what the FFmpeg side of an extraction costs: a full miss of the tool search, a search
// that hits in the plugin directory, starting and reaping a trivial child, and one probe
// stage with the installed ffprobe on a short MP3 (generated here with FFmpeg). Then what
// vornelle-scan adds to the calls it makes: one scan thread against a loop of the same
// extract_metadata calls in this process, over a generated library of M4A and MP3 files.
#include <unistd.h>

#include <vector>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "extract/probe_stage.h"
#include "support/measure.h"
#include "support/plugin.h"
#include "settings/settings.h"
#include "tools/child_process.h"
#include "tools/tool_locator.h"

namespace {

namespace fs = std::filesystem;

void measure(const char* name, int iterations, const std::function<void()>& step) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) step();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%-40s %10.1f us/call  (%d calls)\n", name, elapsed.count() / iterations * 1e6, iterations);
}

// Copies of an M4A book chapter (cover, 11 KB HTML description) and an MP3 chapter.
std::vector<std::string> make_scan_library(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string description(11000, 'x');
  const fs::path m4a = dir / "source.m4a";
  const fs::path mp3 = dir / "source.mp3";
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=2 -f lavfi -i color=c=blue:s=300x300:d=1 "
      "-map 0:a -map 1:v -frames:v 1 -c:a aac -c:v mjpeg -disposition:v:0 attached_pic -metadata title=Chapter "
      "-metadata comment='<p>" + description + "</p>' '" + m4a.string() +
      "' && ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=2 -c:a libmp3lame -metadata title=Chapter '" +
      mp3.string() + "'";
  if (std::system(make.c_str()) != 0) return {};
  std::vector<std::string> files;
  for (int i = 0; i < 1500; ++i) {
    for (const fs::path& source : {m4a, mp3}) {
      const fs::path copy = dir / "books" / ("book" + std::to_string(i / 25)) /
                            (std::to_string(i) + source.extension().string());
      fs::create_directories(copy.parent_path());
      fs::copy_file(source, copy);
      files.push_back(copy.string());
    }
  }
  fs::remove(m4a);
  fs::remove(mp3);
  std::sort(files.begin(), files.end());
  return files;
}

// Median wall times of interleaved rounds: the scan's process (start, load, walk, lines)
// against the bare loop of calls, neither finding ffprobe nor writing covers.
void compare_scan_with_loop(const fs::path& root) {
  const fs::path library = root / "scan-library";
  const std::vector<std::string> files = make_scan_library(library);
  if (files.empty()) {
    std::printf("scan vs in-process loop: could not generate the library\n");
    return;
  }
  const fs::path empty_plugin_dir = root / "empty/plugin";
  fs::create_directories(empty_plugin_dir);
  const std::string scan = (fs::path(VORNELLE_LIBRARY_PATH).parent_path() / "vornelle-scan").string();
  const std::string scan_command =
      "'" + scan + "' '" + (library / "books").string() + "' -j 1 --no-cover --no-ffprobe --quiet >/dev/null";
  const vornelle::bench::Plugin plugin(VORNELLE_LIBRARY_PATH);
  plugin.invoke("initialize", "{\"plugin_path\":\"" + empty_plugin_dir.string() + "\"}");
  const fs::path nothing = root / "nothing";
  fs::create_directories(nothing);
  const std::string empty_scan_command =
      "'" + scan + "' '" + nothing.string() + "' -j 1 --no-cover --no-ffprobe --quiet >/dev/null";
  std::vector<double> loop_ms, scan_ms, start_ms;
  for (int round = 0; round < 7; ++round) {
    const double loop_start = vornelle::bench::now_ms();
    for (const std::string& file : files) {
      plugin.invoke_status("extract_metadata", "{\"file_path\":\"" + file + "\",\"extract_cover\":false}");
    }
    loop_ms.push_back(vornelle::bench::now_ms() - loop_start);
    const double scan_start = vornelle::bench::now_ms();
    if (std::system(scan_command.c_str()) != 0) {
      std::printf("scan vs in-process loop: %s failed\n", scan_command.c_str());
      return;
    }
    scan_ms.push_back(vornelle::bench::now_ms() - scan_start);
    const double empty_start = vornelle::bench::now_ms();
    if (std::system(empty_scan_command.c_str()) != 0) return;
    start_ms.push_back(vornelle::bench::now_ms() - empty_start);
  }
  const double loop = vornelle::bench::median(loop_ms);
  const double scan_time = vornelle::bench::median(scan_ms);
  std::printf("%zu files (M4A with cover and 11 KB description, MP3), medians of 7 rounds:\n", files.size());
  std::printf("  in-process loop of extract_metadata  %8.1f ms\n", loop);
  std::printf("  vornelle-scan -j 1 (whole process)   %8.1f ms\n", scan_time);
  const double start = vornelle::bench::median(start_ms);
  std::printf("  vornelle-scan -j 1 of an empty tree  %8.1f ms  (start, load, initialize)\n", start);
  std::printf("  scan speed / loop speed              %8.2fx  whole process\n", loop / scan_time);
  std::printf("  scan speed / loop speed              %8.2fx  beyond the start  (goal >= 0.95x)\n",
              loop / (scan_time - start));
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vornelle-tool-bench-" + std::to_string(::getpid()));
  const fs::path plugin_dir = root / "plugins/this";
  fs::create_directories(plugin_dir);
  for (int i = 0; i < 20; ++i) fs::create_directories(root / "plugins" / ("other" + std::to_string(i)));
  const fs::path mp3 = root / "tone.mp3";
  const std::string make =
      "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=duration=5 -c:a libmp3lame '" + mp3.string() + "'";
  if (std::system(make.c_str()) != 0) return 1;

  vornelle::plugin_dir_setting().value = plugin_dir.string();
  measure("find_tool_path miss (21 siblings)", 2000, [] { (void)vornelle::find_tool_path("ffprobe"); });
  fs::create_symlink("/usr/bin/ffprobe", plugin_dir / "ffprobe");
  measure("find_tool_path hit in plugin directory", 2000, [] { (void)vornelle::find_tool_path("ffprobe"); });
  measure("run_capturing_output(true)", 200,
          [] { (void)vornelle::run_capturing_output({"/bin/true"}, std::chrono::seconds(10)); });
  measure("run_probe_stage with real ffprobe", 20, [&] {
    vornelle::Json record{{"duration", 0.0}};
    vornelle::run_probe_stage(mp3.string(), false, false, record);
  });
  // Away from any plugin tree the working directory might hold.
  const fs::path previous = fs::current_path();
  fs::current_path(root);
  compare_scan_with_loop(root);
  fs::current_path(previous);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
