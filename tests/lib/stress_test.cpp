// Many host threads calling at once: every result must be exactly what a lone call gives.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

// Sixteen threads make 500 rounds of five calls each, 40,000 calls in all, on one shared plugin.
TEST(Stress, SixteenThreadsCallingSettingsAndQueries) {
  const auto& plugin = test::plugin();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Thread 3 in round 7 gets "3-7", so the threads keep replacing the settings with
        // different values while the queries run.
        const std::string n = std::to_string(t) + "-" + std::to_string(i);
        const auto init = plugin.invoke("initialize", R"({"plugin_path":"/p/)" + n + R"("})");
        const auto conf = plugin.invoke("configure", R"({"ffmpeg_path":"/f/)" + n + R"("})");
        // The upper-case extension must be recognised as well, whatever the settings are at that
        // moment.
        const auto yes = plugin.invoke("detect", R"({"file_path":"/b/)" + n + R"(.FLAC"})");
        const auto no = plugin.invoke("detect", R"({"file_path":"/b/)" + n + R"(.mp3"})");
        const auto plan = plugin.invoke("get_decryption_plan", "{}");
        const bool ok = init.status == 0 && init.text == R"({"status":"initialized"})" && conf.status == 0 &&
                        conf.text == R"({"status":"configured"})" && yes.text == R"({"is_supported":true})" &&
                        no.text == R"({"is_supported":false})" &&
                        plan.text == R"({"segments":[{"length":-1,"offset":0,"type":"plain"}],"total_size":null})";
        // The threads only count bad rounds; the total is checked once, after the join, when no
        // thread can still add to it.
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vornelle
