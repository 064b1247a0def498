#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugin_handle.h"

namespace vornelle::tools {

// How one extraction came out, as a person reading the summary needs it.
struct ScanOutcome {
  bool error = false;          // error result, or no result text
  bool untitled = false;       // no "title" in the record
  bool zero_duration = false;  // "duration" 0.0
  std::optional<std::string> tag_read;  // the tag read's outcome, when explanations were asked for
};

// Reads the outcome from the result text without parsing it in full: the record is one flat
// object, so a key is a quotation mark after `{` or `,` (inside a JSON string every
// quotation mark follows a backslash).
ScanOutcome classify(const Reply& reply);

// Collects the finished lines, prints them in path order, and keeps counts per format.
class ScanReport {
 public:
  ScanReport(size_t total, bool progress_bar, bool explained);

  // `file` is the path as a JSON string; `extra` is appended as further members of the line.
  void finish(size_t index, const std::string& file, const std::string& format, const Reply& reply,
              const ScanOutcome& outcome, const std::string& extra);

  // Prints the summary (unless `quiet`); returns the number of error results.
  size_t summarise(bool quiet, bool interrupted, size_t problems, const std::string& ffprobe_note);

 private:
  struct Counts {
    size_t files = 0, tags = 0, ffprobe = 0, untitled = 0, zero_duration = 0, not_read = 0, errors = 0;
  };
  void clear_bar();
  void draw_bar();

  std::mutex mutex_;
  std::vector<std::optional<std::string>> lines_;
  size_t printed_ = 0;
  size_t done_ = 0;
  Counts total_;
  std::map<std::string, Counts> formats_;
  std::map<std::string, size_t> refusals_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  const bool progress_bar_;
  const bool explained_;
  const bool stdout_is_terminal_;
  bool bar_visible_ = false;
};

}  // namespace vornelle::tools
