#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tags/declared_extent.h"

namespace vornelle {

// The bytes of one file already fetched, kept as a few contiguous regions under a bound on
// their total, plus the extents the fetched bytes declared (see declared_extent). Knows
// nothing of descriptors: FdStream decides what to fetch and stores it here.
class ReadCache {
 public:
  explicit ReadCache(long capacity) : capacity_(capacity) {}

  // Up to `length` bytes from `offset` out of the region that holds `offset`: all of them
  // when that region reaches far enough, fewer when it ends first, none when no region holds
  // `offset`.
  std::string_view view(long offset, long length) const;

  // The end of the region that holds `offset` or ends right at it, else -1: a fetch from
  // there extends that region instead of reading its bytes twice.
  long end_of_region_reaching(long offset) const;

  // Keeps `bytes` fetched at `offset`, appended to the region ending at `offset` when there is
  // one, and notes the extent the region's bytes declare. Drops the oldest other regions to
  // stay within the capacity.
  void store(long offset, std::string bytes);

  // The declared extent holding `offset` (with the bytes just past it), if any: one noted
  // before, or one whose header the cached bytes at `offset` hold.
  std::optional<Extent> declared_around(long offset);

  long cached_bytes() const;

 private:
  struct Region {
    long begin = 0;
    std::string bytes;
    long end() const { return begin + static_cast<long>(bytes.size()); }
  };
  void note_declared(const Region& region);
  // Keeps a plausible extent, widened by the bytes past it; returns it as kept.
  std::optional<Extent> note(std::optional<Extent> extent);
  void evict_except(const Region* keep);

  long capacity_;
  std::vector<Region> regions_;  // oldest first
  std::vector<Extent> declared_;
};

}  // namespace vornelle
