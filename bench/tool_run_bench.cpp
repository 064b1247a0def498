// Prints what the FFmpeg side of an extraction costs: a full miss of the tool search, a search
// that hits in the plugin directory, starting and reaping a trivial child, and one probe
// stage with the installed ffprobe on a short MP3 (generated here with FFmpeg).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "extract/probe_stage.h"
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
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
