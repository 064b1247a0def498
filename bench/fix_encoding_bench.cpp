// Prints how fast fix_encoding handles short tag texts and megabyte descriptions of each
// kind it meets: ASCII, GBK read as Latin-1, text with characters above U+00FF, and Latin-1
// text whose decode fails only at its last byte.
#include <chrono>
#include <cstdio>
#include <string>

#include "extract/fix_encoding.h"

namespace {

using vornelle::fix_encoding;

std::string repeat(const std::string& unit, size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

void measure(const char* name, const std::string& text) {
  const size_t iterations = text.size() > 100000 ? 20 : 200000;
  size_t sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < iterations; ++i) sink += fix_encoding(text).size();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const double seconds_per_call = elapsed.count() / static_cast<double>(iterations);
  std::printf("%-34s %9zu bytes  %12.1f ns/call  %8.1f MB/s  (%zu)\n", name, text.size(),
              seconds_per_call * 1e9, static_cast<double>(text.size()) / seconds_per_call / 1e6,
              sink % 10);
}

}  // namespace

int main() {
  const std::string ascii = "The Count of Monte Cristo, Chapter 12 ";
  const std::string gbk_latin1 = "\u00D6\u00D0\u00CE\u00C4\u00D3\u00EF\u00D2\u00F4 ";  // 中文语音
  const std::string chinese = "基督山伯爵 第十二章 ";
  const std::string failing_tail = "\u00E9";
  constexpr size_t kMiB = 1 << 20;

  measure("ascii, tag text", ascii);
  measure("gbk as latin-1, tag text", gbk_latin1 + gbk_latin1);
  measure("above U+00FF, tag text", chinese);
  measure("latin-1 failing at the end, tag", gbk_latin1 + failing_tail);
  measure("ascii, 1 MiB", repeat(ascii, kMiB));
  measure("gbk as latin-1, 1 MiB", repeat(gbk_latin1, kMiB));
  measure("above U+00FF first, 1 MiB", repeat(chinese, kMiB));
  measure("above U+00FF last, 1 MiB", repeat(gbk_latin1, kMiB) + "中");
  measure("latin-1 failing at the end, 1 MiB", repeat(gbk_latin1, kMiB) + failing_tail);
  return 0;
}
