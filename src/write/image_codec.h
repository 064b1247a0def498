#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vornelle {

// Largest decoded picture the codec allocates, in bytes (512 MiB).
inline constexpr uint64_t kMaxDecodedImageBytes = uint64_t{1} << 29;

// A decoded picture, rows packed top to bottom without padding. Samples are 8-bit, except
// for PNG files with 16-bit samples: those keep 16 bits per sample (two bytes each, native
// byte order, linear light with associated alpha, as libpng's simplified reader yields
// them), which encode_jpeg refuses.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  int bits_per_sample = 8;
  std::vector<uint8_t> pixels;
};

// An error text of the image codec, e.g. "Unsupported image format".
struct CodecError {
  std::string text;
};

// Decodes PNG, JPEG or WebP content, recognised by its bytes (never by a file name). Fails for
// every other format, for damaged or truncated data, and, before allocating, for pictures
// whose decoded size would exceed kMaxDecodedImageBytes. Never throws, never calls exit() or
// longjmps across callers; safe to call from many threads at once.
std::variant<DecodedImage, CodecError> decode_image(const std::string& bytes);

// Encodes a decoded picture as baseline JPEG at the given quality (1 to 100), compositing an
// alpha channel onto white. Fails for sample layouts JPEG cannot take (anything but 8-bit
// grey, grey+alpha, RGB or RGBA) and for pixel buffers that do not match the dimensions.
// Never throws.
std::variant<std::string, CodecError> encode_jpeg(const DecodedImage& image, int quality);

}  // namespace vornelle
