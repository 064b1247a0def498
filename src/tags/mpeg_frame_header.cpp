/*
 * Reads a frame's length and bitrate out of the header's bit fields, using lookup tables and
 * integer arithmetic, and keeps no state. Rejected headers return the default result.
 */
#include "tags/mpeg_frame_header.h"

namespace vornelle {

MpegFrameHeader parse_mpeg_frame_header(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return {};
  const int version = (h[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I, 0: reserved
  const int bitrate_index = h[2] >> 4;
  const int rate_index = (h[2] >> 2) & 3;
  if (version == 1 || layer == 0 || bitrate_index == 15 || rate_index == 3) return {};
  // Tested after the reserved values, so a free-format header with a reserved rate still counts as
  // invalid.
  if (bitrate_index == 0) return {-1, 0};
  static constexpr int kKbps[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // V1 L1
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // V1 L2
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // V1 L3
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // V2 L1
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // V2 L2, L3
  };
  static constexpr long kRates[3] = {44100, 48000, 32000};
  const bool v1 = version == 3;
  const int table = v1 ? (layer == 3 ? 0 : layer == 2 ? 1 : 2) : (layer == 3 ? 3 : 4);
  const long bitrate = kKbps[table][bitrate_index] * 1000L;
  // The MPEG 1 rate is halved for MPEG 2 and quartered for 2.5: 44100 gives 22050 or 11025.
  const long rate = kRates[rate_index] >> (v1 ? 0 : version == 2 ? 1 : 2);
  const long padding = (h[2] >> 1) & 1;
  long length = 0;
  if (layer == 3) {
    length = (12 * bitrate / rate + padding) * 4;  // Layer I counts in 4-byte slots
  } else if (layer == 1 && !v1) {
    length = 72 * bitrate / rate + padding;
  } else {
    // The division truncates before padding is added: MPEG 1 Layer III at 128000 bit/s and 44100
    // Hz gives 417 bytes, 418 when padded.
    length = 144 * bitrate / rate + padding;
  }
  return {length, bitrate};
}

}  // namespace vornelle
