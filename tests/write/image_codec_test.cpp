/*
 * Checks decode_image and encode_jpeg, which report failure as a CodecError inside their result
 * instead of throwing. Fixtures are decoded and sent through JPEG and back, with the centre pixel
 * standing for the whole picture. Small builders write PNG, WebP and JPEG headers that claim a
 * given size, so the size limit can be tested without large files. Other tests feed in foreign
 * formats, cut or damaged files, and pictures that JPEG cannot hold. The helpers ending in or_fail
 * are for calls that must succeed, while error_of turns either outcome into text for comparison.
 */
#include "write/image_codec.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

using test::fixture_dir;
using test::read_file;

const std::string kTooLarge = "The decoded picture would exceed 512 MiB";
const std::string kUnsupported = "Unsupported image format";

// Records the failure and returns an empty picture, so the calling test goes on to its other
// checks; centre_pixel accepts such a picture and returns no samples.
DecodedImage decode_or_fail(const std::string& bytes) {
  auto result = decode_image(bytes);
  if (auto* error = std::get_if<CodecError>(&result)) {
    ADD_FAILURE() << "decode failed: " << error->text;
    return {};
  }
  return std::get<DecodedImage>(std::move(result));
}

std::string encode_or_fail(const DecodedImage& image, int quality) {
  auto result = encode_jpeg(image, quality);
  if (auto* error = std::get_if<CodecError>(&result)) {
    ADD_FAILURE() << "encode failed: " << error->text;
    return {};
  }
  return std::get<std::string>(std::move(result));
}

// A success gives a marker in angle brackets that differs from the error texts, so comparing with
// an expected error fails readably if the picture was decoded after all.
std::string error_of(const std::variant<DecodedImage, CodecError>& result) {
  auto* error = std::get_if<CodecError>(&result);
  return error ? error->text : "<decoded>";
}

std::string error_of(const std::variant<std::string, CodecError>& result) {
  auto* error = std::get_if<CodecError>(&result);
  return error ? error->text : "<encoded>";
}

// Returns one int a channel, so failures print numbers and not characters. Pictures with 16-bit
// samples give an empty list, since the offset below counts one byte a sample.
std::vector<int> centre_pixel(const DecodedImage& image) {
  if (image.bits_per_sample != 8 || image.pixels.empty()) return {};
  // For a 32 by 24 RGB picture this is (12 * 32 + 16) * 3 = 1200, the pixel at column 16 of row
  // 12.
  const size_t offset =
      (static_cast<size_t>(image.height / 2) * image.width + image.width / 2) * image.channels;
  return {image.pixels.begin() + offset, image.pixels.begin() + offset + image.channels};
}

void expect_colour_near(const std::vector<int>& actual, const std::vector<int>& expected,
                        int tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "sample " << i;
  }
}

struct FixtureCase {
  std::string name;
  std::string file;
  int channels;
  int bits_per_sample;
  std::vector<int> colour;       // centre pixel as decoded (8-bit pictures only)
  int tolerance;  // FFmpeg draws through YUV, dithers palettes, and some formats are lossy
  std::vector<int> jpeg_colour;  // centre pixel after a JPEG round trip, alpha on white
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.name; }

class ImageCodecFixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(ImageCodecFixture, DecodesByContent) {
  const FixtureCase& c = GetParam();
  const DecodedImage image = decode_or_fail(read_file(fixture_dir() / c.file));
  EXPECT_EQ(image.width, 32);
  EXPECT_EQ(image.height, 24);
  EXPECT_EQ(image.channels, c.channels);
  EXPECT_EQ(image.bits_per_sample, c.bits_per_sample);
  // Rows are packed without padding: 2304 bytes for 8-bit RGB and 4608 for the 16-bit PNG, whose
  // samples take two bytes each.
  EXPECT_EQ(image.pixels.size(), 32u * 24 * c.channels * c.bits_per_sample / 8);
  if (c.bits_per_sample == 8) expect_colour_near(centre_pixel(image), c.colour, c.tolerance);
}

TEST_P(ImageCodecFixture, RoundTripsThroughJpeg) {
  const FixtureCase& c = GetParam();
  const DecodedImage image = decode_or_fail(read_file(fixture_dir() / c.file));
  // A 16-bit picture decodes but is refused by the encoder, so its round trip ends at the error.
  if (c.bits_per_sample != 8) {
    EXPECT_EQ(error_of(encode_jpeg(image, 90)), "JPEG cannot hold 16-bit samples");
    return;
  }
  const DecodedImage again = decode_or_fail(encode_or_fail(image, 90));
  EXPECT_EQ(again.width, 32);
  EXPECT_EQ(again.height, 24);
  // Grey stays grey and colour stays colour, but alpha is gone: 1 or 2 channels come back as 1, 3
  // or 4 as 3.
  EXPECT_EQ(again.channels, c.channels <= 2 ? 1 : 3);
  // The extra 8 allows for what JPEG itself loses, on top of the fixture's own deviation.
  expect_colour_near(centre_pixel(again), c.jpeg_colour, c.tolerance + 8);
}

// The colours with alpha follow from blending on white. Red at alpha 128 keeps 255 in the first
// sample, while the others become 255 * 127 / 255 = 127; black at alpha 128 becomes 127 in the
// same way. A palette picture is expected expanded to RGB.
const FixtureCase kFixtureCases[] = {
    {"png_rgb", "codec_rgb.png", 3, 8, {255, 128, 0}, 3, {255, 128, 0}},
    {"png_rgba", "codec_rgba.png", 4, 8, {255, 0, 0, 128}, 1, {255, 127, 127}},
    {"png_grey", "codec_grey.png", 1, 8, {128}, 0, {128}},
    {"png_grey_alpha", "codec_grey_alpha.png", 2, 8, {0, 128}, 1, {127}},
    {"png_palette", "codec_palette.png", 3, 8, {255, 128, 0}, 24, {255, 128, 0}},
    {"png_16_bit", "codec_rgb48.png", 3, 16, {}, 0, {}},
    {"jpeg", "codec.jpg", 3, 8, {255, 128, 0}, 6, {255, 128, 0}},
    {"webp", "codec.webp", 3, 8, {255, 128, 0}, 6, {255, 128, 0}},
    {"webp_alpha", "codec_alpha.webp", 4, 8, {255, 0, 0, 128}, 6, {255, 127, 127}},
};

INSTANTIATE_TEST_SUITE_P(Formats, ImageCodecFixture, testing::ValuesIn(kFixtureCases),
                         [](const auto& info) { return info.param.name; });

struct RefusedCase {
  std::string name;
  std::string file;   // a fixture, or
  std::string bytes;  // literal content when file is empty
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class DecodeImageRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(DecodeImageRefuses, ContentOfOtherFormats) {
  const RefusedCase& c = GetParam();
  const std::string bytes = c.file.empty() ? c.bytes : read_file(fixture_dir() / c.file);
  EXPECT_EQ(error_of(decode_image(bytes)), kUnsupported);
}

// The WAVE row shows that RIFF alone does not make a WebP, and the last row has seven of the eight
// bytes of the PNG signature. The WAVE text carries an explicit length because it contains zero
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeImageRefuses,
    testing::Values(RefusedCase{"gif", "codec.gif", ""}, RefusedCase{"bmp", "codec.bmp", ""},
                    RefusedCase{"tiff", "codec.tiff", ""},
                    RefusedCase{"text", "", "just some text, not a picture\n"},
                    RefusedCase{"empty", "", ""},
                    RefusedCase{"riff_wave", "", std::string("RIFF\x24\0\0\0WAVEfmt ", 16)},
                    RefusedCase{"png_signature_cut", "", "\x89PNG\r\n\x1a"}),
    [](const auto& info) { return info.param.name; });

// Every prefix of a valid file must fail cleanly: no crash, no exit, no partial picture.
TEST(DecodeImage, RefusesEveryTruncation) {
  for (const char* file : {"codec_detail.png", "codec.jpg", "codec.webp", "codec_alpha.webp"}) {
    SCOPED_TRACE(file);
    const std::string bytes = read_file(fixture_dir() / file);
    // A PNG that lacks only its closing IEND chunk still holds the whole picture.
    const size_t complete = std::string_view(file).ends_with(".png") ? bytes.size() - 12 : bytes.size();
    // The 12 bytes left out for PNG are the closing chunk's length, type and CRC, four bytes each.
    // Length 0 tries empty input as well.
    for (size_t length = 0; length < complete; ++length) {
      const auto result = decode_image(bytes.substr(0, length));
      if (std::holds_alternative<DecodedImage>(result)) {
        ADD_FAILURE() << "a prefix of " << length << " of " << bytes.size() << " bytes decoded";
        // One report a file is enough; longer prefixes would most likely decode too and flood the
        // output.
        break;
      }
    }
  }
}

TEST(DecodeImage, RefusesDamagedPngData) {
  std::string bytes = read_file(fixture_dir() / "codec_detail.png");
  // Any error will do here, because the wording depends on where the decoder notices the damage.
  bytes[bytes.size() / 2] ^= 0x55;  // inside the image data: its CRC no longer matches
  EXPECT_NE(error_of(decode_image(bytes)), "<decoded>");
}

// PNG stores its numbers with the highest byte first, while RIFF, and so WebP, wants the lowest
// first. Each cast keeps the low eight bits of the shifted value.
std::string big_endian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string little_endian32(uint32_t value) {
  return {static_cast<char>(value), static_cast<char>(value >> 8),
          static_cast<char>(value >> 16), static_cast<char>(value >> 24)};
}

// The length counts the data only, while the CRC covers type and data but not the length. With a
// wrong CRC the decoder could stop there and never show how it treats the claimed size.
std::string png_chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return big_endian32(data.size()) + body + big_endian32(crc);
}

// A well-formed PNG start whose header states the given size; its image data is a few
// bytes only, so decoding it for real would fail with a different error.
std::string png_claiming(uint32_t width, uint32_t height) {
  // The five bytes after the size are bit depth 8, colour type 6 (RGB with alpha), and zero for
  // compression, filter and interlace. Colour type 6 is what makes a pixel take four bytes in the
  // limit test.
  const std::string header =
      big_endian32(width) + big_endian32(height) + std::string("\x08\x06\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
         png_chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) +
         png_chunk("IEND", "");
}

// A lossless WebP start stating the given size with alpha (the format's largest is 16384
// on each side).
std::string webp_claiming(uint32_t width, uint32_t height) {
  // Each side is stored less one in 14 bits, so 16384 becomes 16383 and just fits; a side of 0
  // would wrap round. Bit 28 announces alpha. For 64 by 64 the fields are 63, 63 shifted by 14,
  // and the alpha bit.
  const uint32_t bits = (width - 1) | (height - 1) << 14 | 1u << 28;
  // One signature byte, four bytes of fields and seven zeros make 12, an even size, so the chunk
  // needs no padding byte.
  const std::string chunk = std::string("\x2f") + little_endian32(bits) + std::string(7, '\0');
  const std::string body = "WEBPVP8L" + little_endian32(chunk.size()) + chunk;
  // The RIFF size leaves out the first eight bytes of the file: the name and the size field
  // itself.
  return "RIFF" + little_endian32(body.size()) + body;
}

// A baseline JPEG start (frame and scan header, no tables or data) stating the given size.
std::string jpeg_claiming(uint16_t width, uint16_t height) {
  // The frame header names the height before the width, the reverse of the order of the
  // parameters.
  std::string bytes("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);
  bytes += {static_cast<char>(height >> 8), static_cast<char>(height),
            static_cast<char>(width >> 8), static_cast<char>(width)};
  bytes += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  bytes += std::string("\xFF\xDA\x00\x0C\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 14);
  return bytes;
}

// The limit is 536870912 bytes. At 30000 by 30000 even one byte a pixel would exceed it, and four
// bytes give 3600000000, more than a signed 32-bit number holds.
TEST(DecodeImage, RefusesPicturesOverTheLimitBeforeDecoding) {
  EXPECT_EQ(error_of(decode_image(png_claiming(30000, 30000))), kTooLarge);
  // Just past the edge: 8192 rows of 16384 pixels at four bytes fill the limit exactly, and the
  // 8193rd adds 65536 bytes.
  EXPECT_EQ(error_of(decode_image(png_claiming(16384, 8193))), kTooLarge);  // 4 bytes a pixel
  EXPECT_EQ(error_of(decode_image(webp_claiming(16384, 16384))), kTooLarge);
  EXPECT_EQ(error_of(decode_image(jpeg_claiming(30000, 30000))), kTooLarge);
  // The same headers at a small size get past the limit and fail on their missing data.
  for (const std::string& small :
       {png_claiming(64, 64), webp_claiming(64, 64), jpeg_claiming(64, 64)}) {
    // The exact error is left open, as each format fails in its own way; it only has to be neither
    // the limit nor a success.
    const std::string error = error_of(decode_image(small));
    EXPECT_NE(error, kTooLarge);
    EXPECT_NE(error, "<decoded>");
  }
}

// The channel count is the number of bytes given for the pixel, so a list of five makes a picture
// with five channels that the encoder has to refuse.
DecodedImage solid(int width, int height, std::vector<uint8_t> pixel) {
  DecodedImage image{width, height, static_cast<int>(pixel.size()), 8, {}};
  for (int i = 0; i < width * height; ++i) {
    image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  }
  return image;
}

std::vector<int> jpeg_round_trip_colour(const DecodedImage& image) {
  return centre_pixel(decode_or_fail(encode_or_fail(image, 90)));
}

// Fully transparent black must come out white, so the colour under alpha 0 may not show through.
// Opaque blue must stay blue, and grey with alpha must come back as a single channel.
TEST(EncodeJpeg, CompositesAlphaOntoWhite) {
  expect_colour_near(jpeg_round_trip_colour(solid(16, 16, {0, 0, 0, 0})), {255, 255, 255}, 2);
  expect_colour_near(jpeg_round_trip_colour(solid(16, 16, {0, 0, 255, 255})), {0, 0, 255}, 4);
  expect_colour_near(jpeg_round_trip_colour(solid(16, 16, {0, 0})), {255}, 2);
}

TEST(EncodeJpeg, WritesBaselineJpegWhoseSizeFollowsTheQuality) {
  const DecodedImage image = decode_or_fail(read_file(fixture_dir() / "codec_detail.png"));
  size_t previous_size = 0;
  for (int quality : {30, 60, 90}) {
    SCOPED_TRACE(quality);
    const std::string jpeg = encode_or_fail(image, quality);
    ASSERT_TRUE(jpeg.starts_with("\xFF\xD8"));
    // FFC0 opens a baseline frame and FFC2 a progressive one. Compressed picture data cannot
    // imitate them, because JPEG puts a zero byte after an FF that occurs there.
    EXPECT_NE(jpeg.find("\xFF\xC0"), std::string::npos);  // baseline frame
    EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos);  // never progressive
    // Starting from 0, each size must exceed the one before it, which shows that the quality
    // reaches the encoder and that more quality costs more bytes.
    EXPECT_GT(jpeg.size(), previous_size);
    previous_size = jpeg.size();
    const DecodedImage again = decode_or_fail(jpeg);
    EXPECT_EQ(again.width, 256);
    EXPECT_EQ(again.height, 192);
  }
}

struct EncodeRefusalCase {
  std::string name;
  DecodedImage image;
  int quality;
  std::string error;
};

void PrintTo(const EncodeRefusalCase& c, std::ostream* os) { *os << c.name; }

class EncodeJpegRefuses : public testing::TestWithParam<EncodeRefusalCase> {};

// Each row must give its exact text, so for a picture with two faults the order of the encoder's
// checks is fixed as well.
TEST_P(EncodeJpegRefuses, WithItsReason) {
  EXPECT_EQ(error_of(encode_jpeg(GetParam().image, GetParam().quality)), GetParam().error);
}

// Changes the stated depth only and leaves the bytes as they are; the picture is taken by value,
// so the caller's copy is untouched.
DecodedImage with_bits(DecodedImage image, int bits) {
  image.bits_per_sample = bits;
  return image;
}

// One byte less is enough: a 4 by 4 RGB picture needs 48 bytes and here has 47. The picture must
// not be empty, since pop_back needs an element.
DecodedImage with_pixels_cut(DecodedImage image) {
  image.pixels.pop_back();
  return image;
}

// The first row has six channels by the count in solid, yet must be refused for its 16 bits, so
// the depth is reported ahead of the channel count. In the row named empty, zero bytes do match 0
// by 0, but a picture without area is refused all the same. The qualities 0 and 101 lie just
// outside the range allowed.
INSTANTIATE_TEST_SUITE_P(
    Layouts, EncodeJpegRefuses,
    testing::Values(
        EncodeRefusalCase{"sixteen_bit", with_bits(solid(4, 2, {0, 0, 0, 0, 0, 0}), 16), 90,
                          "JPEG cannot hold 16-bit samples"},
        EncodeRefusalCase{"five_channels", solid(4, 4, {1, 2, 3, 4, 5}), 90,
                          "JPEG cannot hold pictures with 5 channels"},
        EncodeRefusalCase{"no_channels", DecodedImage{4, 4, 0, 8, {}}, 90,
                          "JPEG cannot hold pictures with 0 channels"},
        EncodeRefusalCase{"short_pixels", with_pixels_cut(solid(4, 4, {1, 2, 3})), 90,
                          "The picture's pixels do not match its dimensions"},
        EncodeRefusalCase{"empty", DecodedImage{0, 0, 3, 8, {}}, 90,
                          "The picture's pixels do not match its dimensions"},
        EncodeRefusalCase{"quality_zero", solid(4, 4, {1, 2, 3}), 0,
                          "JPEG quality must be between 1 and 100"},
        EncodeRefusalCase{"quality_too_high", solid(4, 4, {1, 2, 3}), 101,
                          "JPEG quality must be between 1 and 100"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vornelle
