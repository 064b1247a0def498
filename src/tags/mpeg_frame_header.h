#pragma once

#include <cstdint>

namespace vornelle {

// What an MPEG audio frame header (Layer I, II or III; MPEG 1, 2 or 2.5) tells of its frame.
struct MpegFrameHeader {
  // Bytes of the frame, header included: 0 for an invalid header, -1 for a valid free-format
  // header, whose length the header cannot tell.
  long length = 0;
  long bitrate = 0;  // bit/s; 0 for free format and invalid headers
};

// Parses the four header bytes at `h`.
MpegFrameHeader parse_mpeg_frame_header(const uint8_t* h);

}  // namespace vornelle
