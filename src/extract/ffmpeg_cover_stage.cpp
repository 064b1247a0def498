#include "extract/ffmpeg_cover_stage.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "extract/cover_file.h"
#include "lib/params.h"
#include "tools/child_process.h"
#include "tools/command_path.h"

namespace vornelle {
namespace {

bool is_text(const Json& object, const char* key, std::string_view text) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

bool is_attached_picture(const Json& stream) {
  const auto disposition = stream.find("disposition");
  if (disposition == stream.end() || !disposition->is_object()) return false;
  const auto flag = disposition->find("attached_pic");
  if (flag == disposition->end()) return false;
  if (flag->is_number_integer()) return *flag == 1;
  return flag->is_string() && flag->get_ref<const std::string&>() == "1";
}

// A WebP picture qualifies only as an attached picture.
const Json* select_picture_stream(const Json& report) {
  if (!report.is_object()) return nullptr;
  const auto streams = report.find("streams");
  if (streams == report.end() || !streams->is_array()) return nullptr;
  for (const Json& stream : *streams) {
    if (!stream.is_object()) continue;
    if (is_attached_picture(stream)) return &stream;
    if (is_text(stream, "codec_type", "video") &&
        (is_text(stream, "codec_name", "png") || is_text(stream, "codec_name", "mjpeg"))) {
      return &stream;
    }
  }
  return nullptr;
}

std::string extension_for_codec(const Json& stream) {
  if (is_text(stream, "codec_name", "webp")) return "webp";
  if (is_text(stream, "codec_name", "png")) return "png";
  return "jpg";
}

}  // namespace

void run_ffmpeg_cover_stage(const Json& report, const std::string& ffmpeg_path, const std::string& file_path,
                            Json& record, std::chrono::steady_clock::duration time_limit) {
  const Json* stream = select_picture_stream(report);
  if (stream == nullptr || holds_nul(file_path)) return;
  const std::string extension = extension_for_codec(*stream);
  const std::optional<std::string> directory = parent_directory(file_path);
  if (!directory) return;
  if (std::optional<std::string> existing = find_existing_cover(*directory)) {
    record["cover_url"] = std::move(*existing);
    return;
  }
  // A path holding a NUL names no program; exec would run the one its text is cut to.
  if (ffmpeg_path.empty() || holds_nul(ffmpeg_path)) return;
  // A failed or interrupted run must not leave a partial picture under the cover name,
  // where every later extraction in this directory would take it for the album cover.
  std::optional<CoverDraft> draft = CoverDraft::create(*directory, extension);
  if (!draft) return;
  const bool jpeg = extension == "jpg";
  // One frame is the picture: without the limit FFmpeg reads the whole book to its end (some
  // seconds for 20 hours of audio, minutes on a slow disk) and appends every further frame of
  // a video stream.
  std::vector<std::string> argv{
      ffmpeg_path, "-loglevel", "error", "-y", "-i", command_line_path(file_path), "-map", "0:v:0", "-c", "copy",
      "-frames:v", "1", "-f", jpeg ? "mjpeg" : "image2",
  };
  // The image muxer would read "%d" in the output path as a frame number pattern.
  if (!jpeg) argv.insert(argv.end(), {"-update", "1"});
  argv.push_back(command_line_path(draft->child_path()));
  const std::optional<int> status = run_with_host_output(argv, time_limit, draft->fd());
  if (status != 0 || draft->size() <= 0) return;
  if (std::optional<std::string> cover = draft->publish()) record["cover_url"] = *std::move(cover);
}

}  // namespace vornelle
