// Every method at once from sixteen host threads, with the settings changing underneath and
// ffprobe really running: results stay exact, every child is reaped, no descriptor leaks.
// Run under ThreadSanitizer by `make tsan-test`.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json_text.h"
#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

// The iterator's own descriptor is counted too, but equally in both calls, so equal counts still
// mean nothing leaked.
int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Leaves the escaping to write_json, so a path or title with quotes or backslashes still gives
// valid params.
std::string quoted(const std::string& text) { return write_json(Json(text)); }

TEST(StressAllMethods, SixteenThreadsWithSettingsChanging) {
  if (access("/usr/bin/ffprobe", X_OK) != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "no FFmpeg";
  test::TempDir dir;
  // Two plugin directories, each with FFmpeg in a provider directory beside it.
  for (const char* tree : {"a", "b"}) {
    fs::create_directories(dir / tree / "plugins" / "vornelle");
    fs::create_directories(dir / tree / "plugins" / "brellomix-ff" / "bin");
    fs::create_symlink("/usr/bin/ffprobe", dir / tree / "plugins" / "brellomix-ff" / "bin" / "ffprobe");
    fs::create_symlink("/usr/bin/ffmpeg", dir / tree / "plugins" / "brellomix-ff" / "bin" / "ffmpeg");
  }
  const auto& plugin = test::plugin();
  // Counted once the plugin is at hand, so that a descriptor opened by loading it would not look
  // like a leak.
  const int descriptors_before = open_descriptor_count();

  constexpr int kThreads = 16;
  constexpr int kRounds = 4;
  std::atomic<int> failures{0};
  // One slot per thread, so no lock is needed. A later failure overwrites an earlier one in its
  // slot; failures keeps the total.
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const fs::path book = test::copy_fixture("tone.mp3", dir.path(), "book" + std::to_string(t) + ".mp3");
    // t and book are copied because they change or end with the loop iteration; what is captured
    // by reference lives until after the join.
    threads.emplace_back([&, t, book] {
      const auto fail = [&](const std::string& what) {
        failures.fetch_add(1);
        problems[t] = what;
      };
      for (int round = 0; round < kRounds; ++round) {
        // Neighbouring threads use different trees and swap each round: thread 0 goes a, b, a, b
        // while thread 1 goes b, a, b, a.
        const std::string tree = (t + round) % 2 == 0 ? "a" : "b";
        const std::string plugin_dir = (dir / tree / "plugins" / "vornelle").string();
        if (plugin.invoke("initialize", "{\"plugin_path\":" + quoted(plugin_dir) + "}").status != 0) fail("initialize");
        if (plugin.invoke("configure", R"({"ffmpeg_path":"/usr/bin/ffmpeg"})").status != 0) fail("configure");

        const auto stream = plugin.invoke("get_stream_url", "{\"file_path\":" + quoted(book.string()) + "}");
        const auto descriptor = parse_json_text(stream.text);
        // Each thread configures the same ffmpeg_path, so the command is predictable while
        // plugin_path keeps changing. The parsed value is dereferenced only after the check that
        // it exists.
        if (stream.status != 0 || !descriptor || (*descriptor)["command"][0] != "/usr/bin/ffmpeg" ||
            (*descriptor)["content_type"] != "audio/mpeg") {
          fail("get_stream_url: " + stream.text);
        }

        // Unique to the thread and round, such as "Title 3.2", so a stale read or another thread's
        // title shows up below.
        const std::string title = "Title " + std::to_string(t) + "." + std::to_string(round);
        const auto written = plugin.invoke(
            "write_metadata", "{\"file_path\":" + quoted(book.string()) + ",\"title\":" + quoted(title) + "}");
        if (written.text != R"({"status":"success"})") fail("write_metadata: " + written.text);

        // Without covers the probe stage runs ffprobe on every extraction.
        const auto extracted = plugin.invoke(
            "extract_metadata", "{\"file_path\":" + quoted(book.string()) + ",\"extract_cover\":false}");
        const auto record = parse_json_text(extracted.text);
        if (extracted.status != 0 || !record || (*record)["title"] != title || !(*record)["duration"].is_number() ||
            (*record)["duration"].get<double>() <= 0.9) {
          fail("extract_metadata: " + extracted.text);
        }
      }
    });
  }
  // The slots in problems are plain strings, so they may be read only after every thread has
  // ended.
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  // Every child was waited for: none is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means there are no children at all; one still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vornelle
