#include "tags/guard/mpeg_check.h"

#include "tags/guard/id3v2_check.h"
#include "tags/guard/scan.h"

namespace vornelle::guard {
namespace {

bool is_frame_sync(uint8_t first, uint8_t second) { return first == 0xFF && second != 0xFF && (second & 0xE0) == 0xE0; }

// TagLib's MPEG::Header validity with the length check: a frame header whose successor, at the
// computed frame length, has the same version, layer and sample rate.
bool is_valid_frame(StreamReader& reader, uint64_t offset) {
  const std::string h = reader.read(offset, 4);
  if (h.size() < 4) return false;
  const auto b1 = static_cast<uint8_t>(h[1]);
  const auto b2 = static_cast<uint8_t>(h[2]);
  if (!is_frame_sync(static_cast<uint8_t>(h[0]), b1)) return false;
  const int version_bits = (b1 >> 3) & 3;
  const int layer_bits = (b1 >> 1) & 3;
  if (version_bits == 1 || layer_bits == 0) return false;
  const int version = version_bits == 3 ? 0 : version_bits == 2 ? 1 : 2;  // 1, 2, 2.5
  const int layer = layer_bits == 3 ? 1 : layer_bits == 2 ? 2 : 3;
  static constexpr int kBitrates[2][3][16] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  static constexpr int kRates[3][4] = {{44100, 48000, 32000, 0}, {22050, 24000, 16000, 0}, {11025, 12000, 8000, 0}};
  static constexpr int kSamples[3][2] = {{384, 384}, {1152, 1152}, {1152, 576}};
  static constexpr int kPadding[3] = {4, 1, 1};
  const int version_index = version == 0 ? 0 : 1;
  const int bitrate = kBitrates[version_index][layer - 1][(b2 >> 4) & 0x0F];
  const int rate = kRates[version][(b2 >> 2) & 3];
  if (bitrate == 0 || rate == 0) return false;
  uint64_t length = static_cast<uint64_t>(kSamples[layer - 1][version_index]) * bitrate * 125 / rate;
  if (b2 & 0x02) length += kPadding[layer - 1];
  const std::string next = reader.read(offset + length, 4);
  if (next.size() < 4) return false;
  constexpr uint32_t kHeaderMask = 0xFFFE0C00;
  return (be32(h) & kHeaderMask) == (be32(next) & kHeaderMask);
}

}  // namespace

std::optional<std::string> check_mpeg(StreamReader& reader) {
  if (reader.read(0, 3) == "ID3") return check_id3v2_tag(reader, 0);
  constexpr size_t kStep = 64 * 1024;
  uint8_t previous[2] = {0, 0};  // the two bytes before the current one
  for (uint64_t pos = 0; pos < reader.length(); pos += kStep) {
    // TagLib looks for a tag up to the first frame, wherever that is; the content check has
    // already refused files without a frame this close to the start.
    if (pos >= kMaxMarkerDistance + kStep) return "no MPEG frame within 1 MiB of the start";
    const std::string piece = reader.read(pos, kStep);
    for (size_t i = 0; i < piece.size(); ++i) {
      const auto c = static_cast<uint8_t>(piece[i]);
      const uint64_t at = pos + i;
      if (is_frame_sync(previous[1], c) && is_valid_frame(reader, at - 1)) return std::nullopt;
      if (previous[0] == 'I' && previous[1] == 'D' && c == '3') return check_id3v2_tag(reader, at - 2);
      previous[0] = previous[1];
      previous[1] = c;
    }
    if (piece.size() < kStep) break;
  }
  return std::nullopt;
}

}  // namespace vornelle::guard
