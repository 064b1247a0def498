// Prints how long the input guard's pre-checks take per file, and how long TagLib takes to
// open the same file, for every file under the given directories (default: the generated
// fixtures; pass tests/corpus for the corpus). Refused files show the reason; TagLib is not run on them.
// The guard should cost a small fraction of the open, and refuse every hostile file within
// milliseconds.
//
// usage: input_guard_bench [DIR...]
// Hostile files for it: VORNELLE_HOSTILE_DIR=/tmp/hostile build/vornelle_tests
//   --gtest_also_run_disabled_tests --gtest_filter=HostileFiles.DISABLED_WriteAll

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_extension.h"
#include "tags/budget_stream.h"
#include "tags/container_kind.h"
#include "tags/fd_stream.h"
#include "tags/input_guard.h"
#include "tags/open_tag_file.h"

namespace fs = std::filesystem;

namespace {

double best_ms(const auto& run) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> dirs;
  for (int i = 1; i < argc; ++i) dirs.emplace_back(argv[i]);
  if (dirs.empty()) {
    const fs::path exe_dir = fs::canonical(fs::path(argv[0])).parent_path();
    dirs = {exe_dir.parent_path() / "test-fixtures"};
  }
  double worst_guard = 0;
  std::printf("%10s %10s  %s\n", "guard ms", "taglib ms", "file");
  for (const fs::path& dir : dirs) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      const auto kind = vornelle::container_kind_for_extension(vornelle::lower_file_extension(path));
      if (!kind) continue;
      std::optional<std::string> reason;
      const double guard = best_ms([&] {
        vornelle::FdStream stream(path);
        reason = vornelle::refuse_hostile_input(*kind, stream);
      });
      worst_guard = std::max(worst_guard, guard);
      if (reason) {
        std::printf("%10.3f %10s  %s (refused: %s)\n", guard, "-", path.c_str(), reason->c_str());
        continue;
      }
      const double open = best_ms([&] {
        vornelle::FdStream stream(path);
        vornelle::BudgetStream budget(stream);
        try {
          (void)vornelle::open_tag_file(*kind, &budget, true);
        } catch (...) {
        }
      });
      std::printf("%10.3f %10.3f  %s\n", guard, open, path.c_str());
    }
  }
  std::printf("slowest guard: %.3f ms\n", worst_guard);
  return 0;
}
