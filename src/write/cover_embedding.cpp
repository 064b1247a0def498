#include "write/cover_embedding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <variant>

#include "write/diagnostic_log.h"
#include "write/image_codec.h"
#include "common/file_extension.h"

namespace vornelle {
namespace {

constexpr int kFrontCover = 3;
constexpr int kJpegQuality = 90;

// Reads the whole file, `expected` bytes as fstat saw it; returns the errno of the failure, 0
// on success. The text is reserved once, so a large picture is not held twice while it grows;
// a file that grows past the limit meanwhile is refused like one that was too large.
int read_whole(int fd, size_t expected, std::string& out) {
  out.reserve(expected);
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (out.size() + static_cast<size_t>(n) > kMaxCoverBytes) return EFBIG;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// Opens the cover without waiting on a FIFO and admits only a regular file no tag can refuse
// for its size; returns the descriptor and its size, or the message of the failure.
std::variant<std::pair<int, size_t>, ErrorMessage> open_cover(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return ErrorMessage{"Failed to open cover file: the path holds a NUL character"};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrorMessage{std::string("Failed to open cover file: ") + std::strerror(errno)};
  struct stat st;
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && S_ISDIR(st.st_mode)) error = EISDIR;
  if (error == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ErrorMessage{"Failed to read cover file: Not a regular file"};
  }
  if (error == 0 && static_cast<uint64_t>(st.st_size) > kMaxCoverBytes) error = EFBIG;
  if (error == 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return ErrorMessage{std::string("Failed to read cover file: ") + std::strerror(error)};
  }
  return std::pair<int, size_t>{fd, static_cast<size_t>(st.st_size)};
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
  log_line({"Processing cover: ", cover_value});
  const std::string path = cover_value.substr(0, cover_value.find("#referer="));
  struct stat st;
  // A path with a NUL names no file; the check below would examine the path before it.
  if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) != 0) {
    log_line({"Cover file does not exist: ", cover_value});
    return std::nullopt;
  }
  auto opened = open_cover(path);
  if (auto* error = std::get_if<ErrorMessage>(&opened)) return std::move(*error);
  const auto [fd, size] = std::get<std::pair<int, size_t>>(opened);
  std::string data;
  const int read_error = read_whole(fd, size, data);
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
