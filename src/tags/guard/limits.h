#pragma once

#include <cstdint>

namespace vornelle::guard {

// Structure limits of the pre-checks. Real files stay far below each one; crafted files past
// them exhaust TagLib 1.13's stack, memory or time.
inline constexpr int kMaxMp4Depth = 64;
inline constexpr uint64_t kMaxMp4Atoms = 50'000;
inline constexpr int kMaxEmbeddedFrameDepth = 32;
// Frames TagLib would build for one ID3v2 tag, embedded ones included.
inline constexpr uint64_t kMaxId3v2Frames = 200'000;
inline constexpr uint64_t kMaxInflatedBytes = 16ull << 20;
inline constexpr uint64_t kMaxInflateRatio = 64;
// Below this much output a compressed frame costs nothing, whatever its ratio.
inline constexpr uint64_t kInflateRatioFloor = 1ull << 20;
// Compressed input the pre-check is willing to run through zlib for one tag.
inline constexpr uint64_t kMaxInflateInput = 64ull << 20;
// Bytes that ID3v2.4 data length indicators claim beyond their own frames, all of which TagLib
// copies once per such frame.
inline constexpr uint64_t kMaxDataLengthOverrun = 16ull << 20;
inline constexpr uint64_t kMaxFlacBlocks = 10'000;
inline constexpr uint64_t kMaxRiffChunks = 50'000;
// The comment packet of an Ogg stream, and the pages it may span.
inline constexpr uint64_t kMaxOggCommentBytes = 256ull << 20;
inline constexpr uint64_t kMaxOggCommentPages = 65'536;
// A WavPack block group holds at most one block per channel pair (4096 channels).
inline constexpr uint64_t kMaxWavPackHeaderBlocks = 4096;
// Musepack packets walked before the stream header; beyond them the I/O budget still holds.
inline constexpr uint64_t kMaxMusepackPackets = 1000;

}  // namespace vornelle::guard
