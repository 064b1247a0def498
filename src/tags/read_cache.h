#pragma once

#include <cstdint>
#include <memory>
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

  // The furthest end of the regions that hold `offset` or end right at it, else -1: a fetch from
  // there extends that region instead of reading its bytes twice.
  long end_of_region_reaching(long offset) const;

  // Room for `length` bytes about to be fetched at `offset`: the end of the region ending at
  // `offset` when there is one, else a new region. Call commit() with how many arrived before
  // any other call.
  char* prepare(long offset, long length);
  // Keeps the first `arrived` bytes of the room prepare() gave, notes the extent the region's
  // bytes declare and drops the oldest other regions to stay within the capacity.
  void commit(long arrived);

  // The declared extent (with the bytes just past it) holding `offset` that reaches
  // furthest, if any.
  std::optional<Extent> declared_around(long offset) const;

  // Notes the extent that a header in the cached bytes at `offset` declares, if any.
  void note_header_at(long offset);

  // The memory the regions hold (their buffers, filled or not).
  long cached_bytes() const;

 private:
  struct Region {
    long begin = 0;
    std::unique_ptr<char[]> data;  // not zero-filled: the bytes come straight from the file
    long size = 0;
    long capacity = 0;
    long end() const { return begin + size; }
    std::string_view bytes() const { return {data.get(), static_cast<size_t>(size)}; }
  };
  void note_declared(const Region& region);
  // Keeps a plausible extent, widened by the bytes past it; returns it as kept.
  std::optional<Extent> note(std::optional<Extent> extent);
  void evict_except(size_t keep);

  long capacity_;
  std::vector<Region> regions_;  // oldest first
  std::vector<Extent> declared_;
  size_t pending_ = 0;  // the region prepare() made room in
};

}  // namespace vornelle
