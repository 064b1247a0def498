// Prints how long the description stage takes on 1 MiB descriptions built to make a
// backtracking or quadratic scan slow. Every figure should stay in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "extract/description_stage.h"

namespace {

constexpr size_t kSize = 1 << 20;

// Whole units are appended until the size is reached, so a multi-byte character is never cut and
// the text can run over by up to one unit less a byte; the extra reserve covers that. With
// "<br>x", 5 bytes, 209716 units give 1048580 bytes. The unit must not be empty, or the loop would
// not end.
std::string repeated(std::string_view unit, size_t size = kSize) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  return text;
}

void measure(const char* name, const std::string& description) {
  // Starts above any real time, so the first run replaces it; keeping the fastest of three drops
  // runs slowed by other work.
  double best_ms = 1e300;
  size_t cleaned_size = 0;
  for (int run = 0; run < 3; ++run) {
    // Built afresh for each run, because clean_description changes the record in place and a
    // second run would otherwise get text already cleaned. It happens before the clock starts, so
    // copying the description is not timed.
    vornelle::Json record = {{"description", description}, {"artist", ""}};
    const auto start = std::chrono::steady_clock::now();
    vornelle::clean_description(record);
    const auto stop = std::chrono::steady_clock::now();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(stop - start).count());
    cleaned_size = record["description"].get_ref<const std::string&>().size();
  }
  std::printf("%-34s %9zu bytes -> %9zu bytes  %8.2f ms\n", name, description.size(), cleaned_size, best_ms);
}

}  // namespace

int main() {
  measure("\"<\"", repeated("<"));
  measure("\"<p\"", repeated("<p"));
  measure("\"<P\\n\"", repeated("<P\n"));
  measure("\"</\"", repeated("</"));
  measure("\"<a\" then \">\"", repeated("<a") + ">");
  measure("\"<>\"", repeated("<>"));
  measure("\"<br>\"", repeated("<br>x"));
  measure("\"&amp;\"", repeated("&amp;"));
  measure("\"&amp;amp;\"", repeated("&amp;amp;"));
  measure("blanks \" \\t\\u00A0\"", "x" + repeated(" \t\u00A0") + "x");
  measure("line feeds", "x" + repeated("\n") + "x");
  measure("\"作者\" without colon", repeated("作者"));
  measure("\"作者 \" without colon", repeated("作者 "));
  measure("\"作者:\"", repeated("作者:"));
  measure("\"主播：;\"", repeated("主播：;"));
  measure("\"主播讲\"", repeated("主播讲"));
  measure("label, blank lines, text", "作者：" + repeated("\n \u3000") + "张三");
  measure("label, 1 MiB of text, colon", "作者" + repeated("x") + "：张三");
  measure("paragraphs with credits",
          repeated("<p class=\"intro\">简介&nbsp;&amp;&nbsp;内容</p><br />作者：张三，李四<br>演播：王五</p>\n"));
  return 0;
}
