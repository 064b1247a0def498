/*
 * Decodes PNG, JPEG or WebP bytes into packed pixels and compresses 8-bit pixels into JPEG bytes.
 * decode_image picks a decoder by the leading bytes; each decoder reads the header, passes the
 * dimensions to exceeds_limit, and only then allocates and decodes. encode_jpeg has unencodable
 * vet the picture before encode_encodable flattens any alpha and compresses. Failures travel as
 * CodecError values, and the two public functions turn std::bad_alloc into one too. Library
 * handles and buffers sit in RAII owners, so early returns and exceptions release them.
 */
#include "write/image_codec.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

namespace vornelle {
namespace {

enum class ImageFormat { kPng, kJpeg, kWebp };

std::optional<ImageFormat> sniff_format(std::string_view bytes) {
  static constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
  if (bytes.starts_with(kPngSignature)) return ImageFormat::kPng;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageFormat::kJpeg;
  // A WebP file is a RIFF container: bytes 4 to 7 hold a length, which is not checked here, and
  // the form type follows at offset 8. Other RIFF content, such as WAV audio, fails the second
  // comparison.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return ImageFormat::kWebp;
  }
  return std::nullopt;
}

CodecError too_large() { return CodecError{"The decoded picture would exceed 512 MiB"}; }

// Checked before any pixel buffer exists. Each side is capped first, so the 64-bit product
// cannot overflow.
bool exceeds_limit(uint64_t width, uint64_t height, uint64_t bytes_per_pixel) {
  // An empty picture is not too large; the JPEG and WebP decoders refuse it themselves before they
  // call this.
  if (width == 0 || height == 0) return false;
  if (width > kMaxDecodedImageBytes || height > kMaxDecodedImageBytes) return true;
  // Dividing the limit instead of multiplying by the pixel size keeps the arithmetic small and
  // gives the same answer for whole numbers. For 20000 x 10000 RGB, 200,000,000 pixels exceed
  // 536,870,912 / 3 = 178,956,970, so the picture is refused. bytes_per_pixel must not be zero.
  return width * height > kMaxDecodedImageBytes / bytes_per_pixel;
}

struct TjHandleDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};
using TjBuffer = std::unique_ptr<unsigned char, TjBufferDeleter>;

// png_image_free is idempotent, so the guard also covers the paths where libpng has
// already released its state after an error.
struct PngImageGuard {
  // Not owned: the png_image must outlive the guard, which is why decode_png declares the guard
  // after it.
  png_image* image;
  ~PngImageGuard() { png_image_free(image); }
};

std::variant<DecodedImage, CodecError> decode_png(const std::string& bytes) {
  png_image image;
  // libpng expects a zeroed structure with the version set; a stray opaque pointer would make it
  // refuse to begin.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  PngImageGuard guard{&image};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return CodecError{std::string("Cannot decode PNG data: ") + image.message};
  }
  // Palettes expand to their colours; everything else keeps the file's own layout, so a
  // 16-bit file stays 16-bit instead of being silently reduced.
  image.format &= ~PNG_FORMAT_FLAG_COLORMAP;
  const int channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
  const int sample_size = static_cast<int>(PNG_IMAGE_SAMPLE_COMPONENT_SIZE(image.format));
  // The pixel size counts bytes, not samples: 16-bit RGBA takes 4 * 2 = 8 bytes per pixel.
  if (exceeds_limit(image.width, image.height, static_cast<uint64_t>(channels) * sample_size)) {
    return too_large();
  }
  DecodedImage decoded;
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  decoded.channels = channels;
  decoded.bits_per_sample = 8 * sample_size;
  // If this allocation throws, the guard still releases libpng's read state on the way to the
  // handler in decode_image.
  decoded.pixels.resize(static_cast<size_t>(image.width) * image.height * channels * sample_size);
  // A row stride of 0 selects tightly packed rows, the layout DecodedImage promises. The null
  // background is acceptable because the file's own alpha channel is kept rather than removed.
  if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
    return CodecError{std::string("Cannot decode PNG data: ") + image.message};
  }
  return decoded;
}

std::variant<DecodedImage, CodecError> decode_jpeg(const std::string& bytes) {
  TjHandle handle(tjInitDecompress());
  // Without a handle there is no instance to ask, so the null argument fetches the library's
  // global error text.
  if (!handle) return CodecError{std::string("Cannot start the JPEG decoder: ") + tjGetErrorStr2(nullptr)};
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle.get(), data, size, &width, &height, &subsampling, &colorspace) != 0) {
    return CodecError{std::string("Cannot decode JPEG data: ") + tjGetErrorStr2(handle.get())};
  }
  // Grey files stay at one channel; all others are requested as RGB, so the buffer size and the
  // pixel format passed to tjDecompress2 must both follow this flag.
  const bool grey = colorspace == TJCS_GRAY;
  const int channels = grey ? 1 : 3;
  // exceeds_limit lets a zero side through, so this check has to catch it.
  if (width <= 0 || height <= 0) return CodecError{"Cannot decode JPEG data: empty picture"};
  if (exceeds_limit(width, height, channels)) return too_large();
  DecodedImage decoded;
  decoded.width = width;
  decoded.height = height;
  decoded.channels = channels;
  decoded.pixels.resize(static_cast<size_t>(width) * height * channels);
  // Warnings (a truncated scan, for instance) also fail: the decoder would otherwise hand
  // back a picture padded with grey.
  if (tjDecompress2(handle.get(), data, size, decoded.pixels.data(), width, 0, height,
                    grey ? TJPF_GRAY : TJPF_RGB, 0) != 0) {
    return CodecError{std::string("Cannot decode JPEG data: ") + tjGetErrorStr2(handle.get())};
  }
  return decoded;
}

// The result views string literals, so it stays valid after the call. VP8_STATUS_OK shares the
// fallback text, but decode_webp asks only about failures.
std::string_view webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "damaged bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    case VP8_STATUS_OK: break;
  }
  return "unknown error";
}

std::variant<DecodedImage, CodecError> decode_webp(const std::string& bytes) {
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  // Only the header is parsed here, which yields the dimensions and the alpha flag before any
  // pixel memory is committed.
  const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
  if (status != VP8_STATUS_OK) {
    return CodecError{std::string("Cannot decode WebP data: ").append(webp_status_text(status))};
  }
  if (features.has_animation) return CodecError{"Animated WebP pictures are not supported"};
  const int channels = features.has_alpha ? 4 : 3;
  if (features.width <= 0 || features.height <= 0) return CodecError{"Cannot decode WebP data: empty picture"};
  if (exceeds_limit(features.width, features.height, channels)) return too_large();
  DecodedImage decoded;
  decoded.width = features.width;
  decoded.height = features.height;
  decoded.channels = channels;
  decoded.pixels.resize(static_cast<size_t>(features.width) * features.height * channels);
  // Decoding straight into our buffer keeps a single copy of the pixels.
  const int stride = features.width * channels;
  const uint8_t* output =
      features.has_alpha
          ? WebPDecodeRGBAInto(data, bytes.size(), decoded.pixels.data(), decoded.pixels.size(), stride)
          : WebPDecodeRGBInto(data, bytes.size(), decoded.pixels.data(), decoded.pixels.size(), stride);
  // The WebP decoder reports failure only as a null pointer, with no status to translate into a
  // more exact message.
  if (output == nullptr) return CodecError{"Cannot decode WebP data: damaged or truncated picture"};
  return decoded;
}

// Porter-Duff "over" a white background, rounded to nearest.
uint8_t over_white(uint8_t value, uint8_t alpha) {
  // Adding 127, half the divisor, turns the truncating division into rounding. Value 100 at alpha
  // 128 gives (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255 and alpha 255 gives the value
  // back. The operands are promoted to int, so the sum of at most 65152 does not wrap.
  return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Drops the alpha channel of a grey+alpha or RGBA picture by compositing onto white.
std::vector<uint8_t> flatten_onto_white(const DecodedImage& image) {
  // Alpha is the last sample of each pixel, so this count is also its index: 1 for grey+alpha, 3
  // for RGBA. Calling this for a picture without alpha would drop a colour channel.
  const int colour_channels = image.channels - 1;
  const size_t pixel_count = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> flat(pixel_count * colour_channels);
  const uint8_t* source = image.pixels.data();
  uint8_t* target = flat.data();
  for (size_t i = 0; i < pixel_count; ++i) {
    const uint8_t alpha = source[colour_channels];
    for (int c = 0; c < colour_channels; ++c) *target++ = over_white(source[c], alpha);
    source += image.channels;
  }
  return flat;
}

// Why JPEG cannot take this picture at this quality, or nothing when it can.
std::optional<CodecError> unencodable(const DecodedImage& image, int quality) {
  // 16-bit PNG pictures stop here; decode_image delivers them, but their two-byte samples would be
  // misread as separate 8-bit ones.
  if (image.bits_per_sample != 8) {
    return CodecError{"JPEG cannot hold " + std::to_string(image.bits_per_sample) + "-bit samples"};
  }
  if (image.channels < 1 || image.channels > 4) {
    return CodecError{"JPEG cannot hold pictures with " + std::to_string(image.channels) + " channels"};
  }
  // The encoder reads width * height * channels bytes without knowing the buffer's length, so a
  // mismatch would send it past the end. With channels already capped at 4, the product stays just
  // below 2^64 even for the largest int sides.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<uint64_t>(image.width) * image.height * image.channels) {
    return CodecError{"The picture's pixels do not match its dimensions"};
  }
  if (quality < 1 || quality > 100) return CodecError{"JPEG quality must be between 1 and 100"};
  return std::nullopt;
}

// Expects a picture that unencodable has accepted; it checks neither dimensions nor quality again.
std::variant<std::string, CodecError> encode_encodable(const DecodedImage& image, int quality) {
  const bool has_alpha = image.channels == 2 || image.channels == 4;
  // Declared outside the branch because pixels may point into it until compression is done.
  std::vector<uint8_t> flat;
  if (has_alpha) flat = flatten_onto_white(image);
  const uint8_t* pixels = has_alpha ? flat.data() : image.pixels.data();
  const bool grey = image.channels <= 2;

  TjHandle handle(tjInitCompress());
  if (!handle) return CodecError{std::string("Cannot start the JPEG encoder: ") + tjGetErrorStr2(nullptr)};
  // A null pointer with size 0 makes tjCompress2 allocate the output itself, and that memory must
  // go back through tjFree.
  unsigned char* output = nullptr;
  unsigned long output_size = 0;
  const int result = tjCompress2(handle.get(), pixels, image.width, 0, image.height,
                                 grey ? TJPF_GRAY : TJPF_RGB, &output, &output_size,
                                 grey ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  // Ownership is taken before the result is examined, so a buffer allocated by a failed
  // compression is freed as well.
  TjBuffer owned(output);
  if (result != 0) return CodecError{std::string("JPEG encoder error: ") + tjGetErrorStr2(handle.get())};
  // The explicit length matters, since JPEG data contains zero bytes.
  return std::string(reinterpret_cast<const char*>(owned.get()), output_size);
}

}  // namespace

std::variant<DecodedImage, CodecError> decode_image(const std::string& bytes) {
  const std::optional<ImageFormat> format = sniff_format(bytes);
  if (!format) return CodecError{"Unsupported image format"};
  // A picture under the limit can still be more than the process can allocate; that is a
  // failed decode like any other, not a failed call.
  try {
    // Each enumerator returns from its case, so the return after the handler serves only a value
    // outside the enumeration.
    switch (*format) {
      case ImageFormat::kPng: return decode_png(bytes);
      case ImageFormat::kJpeg: return decode_jpeg(bytes);
      case ImageFormat::kWebp: return decode_webp(bytes);
    }
  } catch (const std::bad_alloc&) {
    return CodecError{"Not enough memory to decode the picture"};
  }
  return CodecError{"Unsupported image format"};
}

std::variant<std::string, CodecError> encode_jpeg(const DecodedImage& image, int quality) {
  try {
    // Validation sits inside the try block because building its error texts allocates too.
    if (std::optional<CodecError> reason = unencodable(image, quality)) return *std::move(reason);
    return encode_encodable(image, quality);
  } catch (const std::bad_alloc&) {
    return CodecError{"Not enough memory to encode the picture"};
  }
}

}  // namespace vornelle
