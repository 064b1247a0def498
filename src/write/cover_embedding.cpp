#include "write/cover_embedding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "write/diagnostic_log.h"
#include "write/image_codec.h"
#include "common/file_extension.h"

namespace vornelle {
namespace {

constexpr int kFrontCover = 3;
constexpr int kJpegQuality = 90;

// Reads the whole file; returns the errno of the failure, 0 on success.
int read_whole(int fd, std::string& out) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool is_mp4_family(std::string_view extension) {
  return extension == "m4a" || extension == "mp4" || extension == "m4b";
}

// Pictures a recognised front cover replaces: every ID3v2 picture type up to 20 except the
// fish (17).
bool replaced_by_front_cover(int type) { return type >= 0 && type <= 20 && type != 17; }

}  // namespace

std::optional<std::string> detect_picture_mime(std::string_view data) {
  if (data.size() < 8) return std::nullopt;
  if (data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (data.substr(0, 2) == "\xFF\xD8") return "image/jpeg";
  if (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a") return "image/gif";
  if (data.substr(0, 2) == "BM") return "image/bmp";
  if (data.substr(0, 4) == std::string_view("II*\0", 4) || data.substr(0, 4) == std::string_view("MM\0*", 4)) {
    return "image/tiff";
  }
  return std::nullopt;
}

std::string declared_picture_mime(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "bmp") return "image/bmp";
  if (extension == "tiff") return "image/tiff";
  return "image/" + std::string(extension);
}

std::optional<ErrorMessage> embed_cover(TagModel& model, const std::string& cover_value, const std::string& file_path) {
  log_line("Processing cover: " + cover_value);
  const std::string path = cover_value.substr(0, cover_value.find("#referer="));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    log_line("Cover file does not exist: " + cover_value);
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorMessage{std::string("Failed to open cover file: ") + std::strerror(errno)};
  std::string data;
  const int read_error = read_whole(fd, data);
  ::close(fd);
  if (read_error != 0) return ErrorMessage{std::string("Failed to read cover file: ") + std::strerror(read_error)};

  const std::string extension = lower_file_extension(path);
  std::string declared_mime = declared_picture_mime(extension);
  const bool never_converted = extension == "png" || extension == "jpg" || extension == "jpeg";
  const bool convert = !never_converted &&
                       (extension == "webp" || (is_mp4_family(lower_file_extension(file_path)) &&
                                                declared_mime != "image/png" && declared_mime != "image/jpeg"));
  if (convert) {
    log_line("Converting image to JPEG for compatibility");
    auto decoded = decode_image(data);
    if (const auto* error = std::get_if<CodecError>(&decoded)) {
      log_line("Failed to decode image for conversion: " + error->text);
    } else {
      auto encoded = encode_jpeg(std::get<DecodedImage>(decoded), kJpegQuality);
      if (const auto* encode_error = std::get_if<CodecError>(&encoded)) {
        log_line("Failed to encode JPEG: " + encode_error->text);
      } else {
        data = std::move(std::get<std::string>(encoded));
        declared_mime = "image/jpeg";
        log_line("Conversion successful, size: " + std::to_string(data.size()) + " bytes");
      }
    }
  }

  if (const std::optional<std::string> detected = detect_picture_mime(data)) {
    model.remove_pictures(replaced_by_front_cover);
    model.add_picture(CoverPicture{kFrontCover, *detected, "", std::move(data)});
    log_line("Cover set successfully");
  } else {
    log_line("The tag writer rejected the image data: Picture: Encountered invalid data");
    model.remove_pictures([](int type) { return type == kFrontCover; });
    model.add_picture(CoverPicture{kFrontCover, declared_mime, "", std::move(data)});
    log_line("Cover set using unchecked fallback");
  }
  return std::nullopt;
}

}  // namespace vornelle
