#include "extract/probe_stage.h"

#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "extract/ffmpeg_cover_stage.h"
#include "extract/fix_encoding.h"
#include "extract/float_text.h"
#include "lib/json_text.h"
#include "tools/child_process.h"
#include "tools/command_path.h"
#include "tools/tool_locator.h"

namespace vornelle {
namespace {

// Lower-cased report tag keys and the record keys they fill.
const char* record_key_for_tag(std::string_view lower_key) {
  struct Entry {
    std::string_view tag;
    const char* record_key;
  };
  static constexpr Entry kTable[]{
      {"title", "title"},
      {"name", "title"},
      {"nam", "title"},
      {"artist", "artist"},
      {"art", "artist"},
      {"album", "album"},
      {"alb", "album"},
      {"description", "description"},
      {"desc", "description"},
      {"synopsis", "description"},
  };
  for (const Entry& entry : kTable) {
    if (entry.tag == lower_key) return entry.record_key;
  }
  return nullptr;
}

// Only a regular file goes to the tools: a FIFO would keep them waiting for a writer and a
// device such as /dev/zero would feed them for ever; a path holding a NUL names no file. A
// path that names nothing still goes, for ffprobe to fail on.
bool may_hand_to_tools(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

std::optional<Json> run_ffprobe(const std::string& ffprobe_path, const std::string& file_path,
                                std::chrono::steady_clock::duration time_limit) {
  const std::vector<std::string> argv{
      ffprobe_path, "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams",
      command_line_path(file_path),
  };
  const std::optional<CapturedRun> run = run_capturing_output(argv, time_limit);
  if (!run || run->exit_status != 0) return std::nullopt;
  return parse_json_text(run->standard_output);
}

void apply_duration_rule(const Json& format, Json& record) {
  const auto current = record.find("duration");
  if (current != record.end() && current->is_number() && current->get<double>() != 0.0) return;
  double seconds = 0.0;
  if (format.is_object()) {
    const auto duration = format.find("duration");
    if (duration != format.end() && duration->is_string()) {
      seconds = read_float_text(duration->get_ref<const std::string&>()).value_or(0.0);
    }
  }
  // The record holds only finite numbers; inf and nan become null.
  if (std::isfinite(seconds)) {
    record["duration"] = seconds;
  } else {
    record["duration"] = nullptr;
  }
}

// Members are visited in byte order of their keys, so of TITLE and title the upper-case one
// fills the title.
void apply_tags_rule(const Json& format, Json& record) {
  if (!format.is_object()) return;
  const auto tags = format.find("tags");
  if (tags == format.end() || !tags->is_object()) return;
  for (const auto& [key, value] : tags->items()) {
    const std::string lower_key = to_lower(key);
    const std::string repaired = fix_encoding(value.is_string() ? value.get_ref<const std::string&>() : "");
    const char* record_key = record_key_for_tag(lower_key);
    if (record_key != nullptr && !record.contains(record_key)) record[record_key] = repaired;
  }
}

void probe(const std::string& file_path, bool extract_cover, bool cover_found, Json& record,
           const ChildTimeLimits& limits) {
  if (record.contains("title") && cover_found) return;
  // The search goes first: where no ffprobe is reachable, the file's status is not needed.
  const std::optional<std::string> ffprobe_path = find_tool_path("ffprobe");
  if (!ffprobe_path || !may_hand_to_tools(file_path)) return;
  // Looked up before ffprobe runs, so that no setting lock is taken while a child runs.
  const std::string ffmpeg_path = get_ffmpeg_path();
  const std::optional<Json> report = run_ffprobe(*ffprobe_path, file_path, limits.ffprobe);
  if (!report) return;
  if (report->is_object()) {
    const auto format = report->find("format");
    if (format != report->end()) {
      apply_duration_rule(*format, record);
      apply_tags_rule(*format, record);
    }
  }
  if (extract_cover && !cover_found) run_ffmpeg_cover_stage(*report, ffmpeg_path, file_path, record, limits.cover_copy);
}

}  // namespace

void run_probe_stage(const std::string& file_path, bool extract_cover, bool cover_found, Json& record,
                     const ChildTimeLimits& limits) {
  try {
    probe(file_path, extract_cover, cover_found, record, limits);
  } catch (...) {
    // Out of memory: the record keeps what it holds; the stage never fails the extraction.
  }
}

}  // namespace vornelle
