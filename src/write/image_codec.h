#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace vornelle {

// A decoded picture: 8-bit samples, rows packed without padding.
struct DecodedImage {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<uint8_t> pixels;
};

// An error text of the image codec, e.g. "Unsupported image format".
struct CodecError {
  std::string text;
};

// Decodes PNG, JPEG or WebP content, recognised by its bytes (never by a file name). Fails for
// every other format, for damaged data, and, before allocating, for pictures whose decoded
// size would exceed 512 MiB. Never calls exit() or longjmps across callers.
std::variant<DecodedImage, CodecError> decode_image(const std::string& bytes);

// Encodes a decoded picture as baseline JPEG at the given quality (alpha composited onto
// white). Fails for sample layouts JPEG cannot take.
std::variant<std::string, CodecError> encode_jpeg(const DecodedImage& image, int quality);

}  // namespace vornelle
