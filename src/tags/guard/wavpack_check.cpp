/*
 * Follows WavPack block headers from the start of the stream, each size leading to the next block,
 * until a block with samples ends the walk, no header is found, or a limit yields a refusal.
 */
#include "tags/guard/wavpack_check.h"

#include "tags/guard/limits.h"

namespace vornelle::guard {

std::optional<std::string> check_wavpack(StreamReader& reader) {
  constexpr uint32_t kFinalBlock = 0x1000;
  uint64_t offset = 0;
  for (uint64_t blocks = 0;; ++blocks) {
    const std::string header = reader.read(offset, 32);
    if (header.size() < 32 || header.compare(0, 4, "wvpk") != 0) return std::nullopt;
    if (blocks >= kMaxWavPackHeaderBlocks) return "WavPack block group holds more than 4096 blocks";
    const uint32_t block_size = le32(header.substr(4));
    const uint32_t block_samples = le32(header.substr(20));
    const uint32_t flags = le32(header.substr(24));
    // TagLib steps by the size plus 8 on 32 bits: at 0xFFFFFFF8 and above it steps nowhere.
    if (block_size > 0xFFFFFFF7u) return "WavPack block size wraps";
    if (block_samples != 0) {
      if (block_size < 24 || block_size > 1048576) return std::nullopt;
      if (flags & kFinalBlock) return std::nullopt;
    }
    // The sum is 32-bit; the wrap check keeps it at or below 0xFFFFFFFF, so each step advances.
    offset += block_size + 8;
  }
}

}  // namespace vornelle::guard
