#include "stream/stream_url.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "lib/params.h"
#include "tools/command_path.h"
#include "tools/tool_locator.h"

namespace vornelle {

MethodResult get_stream_url(const Json& params) {
  const std::string* file_path = string_param(params, "file_path");
  if (file_path == nullptr) return ErrorMessage{"Missing file_path"};
  // The host passes each argument on to exec, which would cut it at a NUL: a path or a seek
  // that holds one would reach FFmpeg as another text.
  if (holds_nul(*file_path)) return ErrorMessage{"Invalid file_path: it holds a NUL character"};
  const std::string* transcode = string_param(params, "transcode");
  const std::string format = transcode != nullptr ? *transcode : "mp3";
  const std::string* seek = string_param(params, "seek");
  const bool has_seek = seek != nullptr && !trim_white_space(*seek).empty();
  if (has_seek && holds_nul(*seek)) return ErrorMessage{"Invalid seek: it holds a NUL character"};

  // FFmpeg is looked up before the format is checked, so a missing FFmpeg is the error
  // reported for any format.
  std::string ffmpeg_path = get_ffmpeg_path();
  // A configured path holding a NUL names no program.
  if (ffmpeg_path.empty() || holds_nul(ffmpeg_path)) return ErrorMessage{"FFmpeg not found in plugin directory"};

  std::vector<std::string> command{std::move(ffmpeg_path), "-loglevel", "error"};
  if (has_seek) {
    command.push_back("-ss");
    command.push_back(*seek);
  }
  command.push_back("-i");
  command.push_back(command_line_path(*file_path));
  const char* content_type = nullptr;
  if (format == "mp3") {
    command.insert(command.end(), {"-vn", "-map", "0:a:0", "-acodec", "libmp3lame", "-b:a", "128k", "-ac", "2", "-ar",
                                   "44100", "-f", "mp3", "-"});
    content_type = "audio/mpeg";
  } else if (format == "wav") {
    command.insert(command.end(), {"-vn", "-map", "0:a:0", "-f", "wav", "-"});
    content_type = "audio/wav";
  } else {
    return ErrorMessage{"Unsupported transcode format"};
  }
  return Json{{"stream_type", "pipe"}, {"command", command}, {"content_type", content_type}};
}

}  // namespace vornelle
