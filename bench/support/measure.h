/*
 * Gives benchmarks a clock, process counters and the formatting that turns their figures into a
 * table. The counters share one /proc parser, which returns -1 on failure, and ReadCounter builds
 * on it to bracket a piece of work with start() and stop(). Times go through median(), then
 * through the format functions into strings. Table holds those strings until print(), because
 * column widths depend on every row.
 */
#pragma once

// Timing, medians and the process counters the benchmarks read: bytes read (rchar of
// /proc/self/io) and peak resident memory (VmHWM of /proc/self/status).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace vornelle::bench {

inline double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 1, 2, 3, 10 gives 2.5. No values give 0, which format_ratio prints as "-".
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Reads one "name: value" counter from a /proc file, or -1 when absent.
inline long long proc_counter(const char* file, std::string_view name) {
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[8192];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const std::string_view text(buf, static_cast<size_t>(n));
  size_t at = 0;
  while (at < text.size()) {
    // A last line without a newline ends at the text's end, and at then passes the size and stops
    // the loop.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // Requiring the colon right after the name stops "VmH" from matching "VmHWM:".
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      // strtoll skips the blanks before the number and stops at a unit, so "VmHWM:   5120 kB"
      // gives 5120.
      return std::strtoll(std::string(line.substr(name.size() + 1)).c_str(), nullptr, 10);
    }
    at = end + 1;
  }
  return -1;
}

// Bytes this process has read through read-like system calls so far. Reading the counter
// itself reads /proc/self/io, which ReadCounter subtracts.
inline long long bytes_read_so_far() { return proc_counter("/proc/self/io", "rchar"); }

// The first of two back-to-back readings shows up in the second, which gives the cost of one
// reading. With a cost of 100, a start at 1200 and 4096 bytes of work, stop() sees 5396 and
// returns 4096.
class ReadCounter {
 public:
  ReadCounter() {
    const long long a = bytes_read_so_far();
    const long long b = bytes_read_so_far();
    overhead_ = b - a;
  }
  void start() { start_ = bytes_read_so_far(); }
  long long stop() const { return bytes_read_so_far() - start_ - overhead_; }
  // Ask after start(): a failed reading leaves -1 there, while the initial 0 counts as available.
  bool available() const { return start_ >= 0; }

 private:
  long long overhead_ = 0;
  long long start_ = 0;
};

// Peak resident set of this process in KiB.
inline long long peak_resident_kib() { return proc_counter("/proc/self/status", "VmHWM"); }

inline std::string format_fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// A figure with about three significant digits.
inline std::string format_figure(double value) {
  // Decimals shrink as the value grows: 123.4 gives "123", 12.34 gives "12.3" and 0.1234 gives
  // "0.123".
  if (value == 0) return "0";
  const double magnitude = value < 0 ? -value : value;
  if (magnitude >= 100) return format_fixed(value, 0);
  if (magnitude >= 10) return format_fixed(value, 1);
  if (magnitude >= 1) return format_fixed(value, 2);
  if (magnitude >= 0.1) return format_fixed(value, 3);
  return format_fixed(value, 4);
}

inline std::string format_ratio(double numerator, double denominator) {
  if (denominator <= 0 || numerator <= 0) return "-";
  return format_figure(numerator / denominator) + "x";
}

// A plain text table printed with aligned columns (a markdown table when asked).
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  void print(bool markdown) const {
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
      widths.resize(std::max(widths.size(), row.size()));
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    for (size_t r = 0; r < rows_.size(); ++r) {
      print_row(rows_[r], widths, markdown);
      if (r == 0 && markdown) {
        std::vector<std::string> rule;
        for (const size_t w : widths) rule.push_back(std::string(std::max<size_t>(w, 3), '-'));
        print_row(rule, widths, true);
      }
    }
    std::fflush(stdout);
  }

 private:
  // Counts UTF-8 characters by leaving out continuation bytes, so a two-byte "é" is one column
  // wide.
  static size_t display_width(const std::string& text) {
    size_t width = 0;
    for (const unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
  }

  static void print_row(const std::vector<std::string>& row, const std::vector<size_t>& widths, bool markdown) {
    std::string line = markdown ? "| " : "  ";
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : "";
      // The min keeps the unsigned subtraction from wrapping when a cell is wider than its column,
      // as the three-dash rule is over a one-character column.
      line += cell + std::string(widths[i] - std::min(widths[i], display_width(cell)), ' ');
      line += markdown ? " | " : "  ";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
  }

  std::vector<std::vector<std::string>> rows_;
};

}  // namespace vornelle::bench
