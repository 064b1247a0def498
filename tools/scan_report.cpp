/*
 * Turns each plugin reply into a few flags, then into ordered output and per-format counts.
 * classify reads a reply without touching shared state. Worker threads hand their results to
 * finish in whatever order they complete; it parks each line in its slot and writes the part that
 * is complete from the front to stdout, while the bar goes to stderr. Lines, counts and bar state
 * are shared under one mutex, and summarise belongs after the last finish call, since it reports
 * the totals as they stand.
 */
#include "scan_report.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vornelle::tools {
namespace {

using Clock = std::chrono::steady_clock;

// The text right after the top-level key `key` (given with its quotes and colon), or nothing.
std::optional<std::string_view> value_after(std::string_view record, std::string_view key) {
  // A match at offset 0 has no character before it to test, so it is passed over like a match
  // inside other text, and the search goes on one character later.
  for (size_t at = record.find(key); at != std::string_view::npos; at = record.find(key, at + 1)) {
    if (at > 0 && (record[at - 1] == '{' || record[at - 1] == ',')) return record.substr(at + key.size());
  }
  return std::nullopt;
}

// Rounds to the nearest second before splitting: 59.6 gives 1:00, and 3725 gives 1:02:05.
std::string clock_text(double seconds) {
  const long total = static_cast<long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

ScanOutcome classify(const Reply& reply) {
  ScanOutcome outcome;
  // An error leaves the other flags false, so a failed file is not also reported as untitled or
  // without duration.
  if (reply.status != 0 || !reply.text) {
    outcome.error = true;
    return outcome;
  }
  const std::string_view record = *reply.text;
  outcome.untitled = !value_after(record, "\"title\":");
  // strtod needs a terminated string and the view has none, hence the short copy. Text that is not
  // a number, such as null, converts to 0 and counts as zero duration.
  if (const auto duration = value_after(record, "\"duration\":")) {
    // The number ends at the next `,` or `}`; strtod stops there by itself.
    outcome.zero_duration = std::strtod(std::string(duration->substr(0, 32)).c_str(), nullptr) == 0.0;
  } else {
    outcome.zero_duration = true;
  }
  return outcome;
}

ScanReport::ScanReport(size_t total, bool progress_bar, bool explained)
    : lines_(total), start_(Clock::now()), progress_bar_(progress_bar), explained_(explained),
      stdout_is_terminal_(isatty(1)) {}

// Each index must be below the constructor's total and be finished once. `file`, the result text
// and `extra` go into the line verbatim, so they must already be valid JSON pieces. The line is
// built before the lock is taken to keep the locked part short.
void ScanReport::finish(size_t index, const std::string& file, const std::string& format, const Reply& reply,
                        const ScanOutcome& outcome, const std::string& extra) {
  std::string line = "{\"file\":" + file + ",\"status\":" + std::to_string(reply.status) +
                     ",\"result\":" + reply.text.value_or("null") + extra + "}\n";

  const std::lock_guard lock(mutex_);
  lines_[index] = std::move(line);
  ++done_;
  for (Counts* counts : {&total_, &formats_[format.empty() ? "(none)" : format]}) {
    ++counts->files;
    // A failed file adds to files and errors alone; continue moves on to the second Counts.
    if (outcome.error) {
      ++counts->errors;
      continue;
    }
    counts->untitled += outcome.untitled;
    counts->zero_duration += outcome.zero_duration;
    // With no tag_read the three columns stay at zero. A file whose tags were not read but which
    // still has a title counts both as not read and as ffprobe.
    if (outcome.tag_read) {
      const bool read = *outcome.tag_read == "read";
      counts->tags += read;
      counts->not_read += !read;
      counts->ffprobe += !read && !outcome.untitled;
    }
  }
  // Outside the loop, which runs twice, so a reason is counted once per file.
  if (outcome.tag_read && *outcome.tag_read != "read") ++refusals_[*outcome.tag_read];
  if (bar_visible_ && stdout_is_terminal_) clear_bar();
  // Stops at the first empty slot. If index 2 finishes first nothing is printed; index 0 then
  // prints itself, and index 1 prints 1 and 2. The reset frees the text.
  for (; printed_ < lines_.size() && lines_[printed_]; ++printed_) {
    std::fwrite(lines_[printed_]->data(), 1, lines_[printed_]->size(), stdout);
    lines_[printed_].reset();
  }
  // On a terminal the lines must appear before the bar is redrawn below them.
  if (stdout_is_terminal_) std::fflush(stdout);
  if (progress_bar_) draw_bar();
}

size_t ScanReport::summarise(bool quiet, bool interrupted, size_t problems, const std::string& ffprobe_note) {
  const std::lock_guard lock(mutex_);
  std::fflush(stdout);
  if (bar_visible_) clear_bar();
  if (quiet) return total_.errors;
  const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
  std::fprintf(stderr, "vornelle-scan: %zu files in %.2f s (%.1f files/s), %zu failed\n", done_, seconds,
               seconds > 0 ? done_ / seconds : 0.0, total_.errors);
  if (interrupted) std::fprintf(stderr, "  interrupted: %zu of %zu files scanned\n", done_, lines_.size());
  // Without explanations nobody knows whether texts came from the tags or from ffprobe.
  const auto cell = [&](size_t value) { return explained_ ? std::to_string(value) : std::string("-"); };
  std::fprintf(stderr, "  %-10s %7s %9s %8s %9s %14s %9s %7s\n", "format", "files", "tags read", "ffprobe",
               "untitled", "zero duration", "not read", "errors");
  const auto row = [&](const std::string& name, const Counts& c) {
    std::fprintf(stderr, "  %-10s %7zu %9s %8s %9zu %14zu %9s %7zu\n", name.c_str(), c.files, cell(c.tags).c_str(),
                 cell(c.ffprobe).c_str(), c.untitled, c.zero_duration, cell(c.not_read).c_str(), c.errors);
  };
  for (const auto& [format, counts] : formats_) row(format, counts);
  // With a single format this row would only repeat the one above.
  if (formats_.size() > 1) row("all", total_);
  if (!explained_) {
    std::fputs("  (tags read, ffprobe and not read are counted with --explain)\n", stderr);
  } else if (!refusals_.empty()) {
    std::fputs("  tags not read:", stderr);
    const char* separator = " ";
    for (const auto& [why, count] : refusals_) {
      std::fprintf(stderr, "%s%s %zu", separator, why.c_str(), count);
      separator = ", ";
    }
    std::fputs("\n", stderr);
  }
  if (problems > 0) std::fprintf(stderr, "  %zu paths passed over (named above)\n", problems);
  std::fprintf(stderr, "  ffprobe: %s\n", ffprobe_note.c_str());
  return total_.errors;
}

// Returns to column 0 and erases to the end of the line. The caller holds mutex_, as for draw_bar.
void ScanReport::clear_bar() {
  std::fputs("\r\033[K", stderr);
  bar_visible_ = false;
}

void ScanReport::draw_bar() {
  const auto now = Clock::now();
  // Redraws at most every 100 ms, except for the last file, so that the bar ends full.
  if (done_ != lines_.size() && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? done_ / seconds : 0.0;
  const size_t total = lines_.size();
  constexpr size_t kWidth = 30;
  // 45 of 60 files fill 45 * 30 / 60 = 22 places. done_ must not exceed total, or the unsigned
  // subtraction below would wrap.
  const size_t filled = total == 0 ? kWidth : done_ * kWidth / total;
  const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
  const std::string eta = rate > 0 ? clock_text((total - done_) / rate) : "?";
  std::fprintf(stderr, "\r[%s] %zu/%zu  %.1f files/s  ETA %s\033[K", bar.c_str(), done_, total, rate, eta.c_str());
  std::fflush(stderr);
  bar_visible_ = true;
}

}  // namespace vornelle::tools
