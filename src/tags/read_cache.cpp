#include "tags/read_cache.h"

#include <algorithm>
#include <cstring>

namespace vornelle {
namespace {

// Extents above this are fetched piece by piece as read: a cover of many megabytes goes
// straight from the file to its reader instead of through the cache.
constexpr long kMaxDeclared = 2L << 20;
// Past a declared extent, the headers that readers look at next (the first audio frames, the
// atom after udta, the next Ogg pages) are fetched with it: 16 KiB, or after a tag followed by
// audio frames a quarter of the tag's size but at least the 4 KiB window (and a header) in
// which the duration code looks for the first two frames; TagLib looks at 1 KiB of them. A
// fixed 16 KiB read eight times the bytes of a 2 KiB tag.
constexpr long kPastExtent = 16L << 10;
constexpr long kPastTagBeforeFrames = 4096 + 4;
long past_extent(const Extent& e) {
  return e.frames_follow ? std::clamp((e.end - e.begin) / 4, kPastTagBeforeFrames, kPastExtent) : kPastExtent;
}

// A region that must hold 128 KiB or more, fetched at once or grown page by page (an Ogg
// comment over pages of 64 KiB), gets a buffer of at least 1.5 MiB. glibc's malloc maps a
// block that large for itself the first time and, once it is freed, keeps up to twice the
// largest such block on its heap before handing the top back to the kernel. A file's peak is
// its cache plus TagLib's copies of what it read (an Ogg picture comment: its pages, the packet
// they form and the picture, 1.2 MB for a 300 KB picture); when that passed what a fresh
// process keeps, every file handed the memory back and faulted it in again (a one-thread scan
// of Opus or FLAC files with a 300 KB picture ran at half or a fifth of the speed; at 1 MiB the
// Opus peak still passed, at 2 MiB more pages stayed resident). Pages never written cost nothing.
constexpr long kLargeFetch = 128L << 10;
// The declared extents kept, the newest: a walk over every page of a long Ogg file declares
// one a page, and each fetch and header looks through them.
constexpr size_t kMaxDeclaredKept = 1024;
constexpr long kLargeBuffer = 3L << 19;
long buffer_size(long needed) { return needed >= kLargeFetch ? std::max(needed, kLargeBuffer) : needed; }

}  // namespace

std::string_view ReadCache::view(long offset, long length) const {
  // The newest region first: it is the likeliest to be read next.
  for (auto r = regions_.rbegin(); r != regions_.rend(); ++r) {
    if (offset < r->begin || offset >= r->end()) continue;
    const long usable = std::min(length, r->end() - offset);
    return r->bytes().substr(static_cast<size_t>(offset - r->begin), static_cast<size_t>(usable));
  }
  return {};
}

long ReadCache::end_of_region_reaching(long offset) const {
  long end = -1;
  for (const Region& r : regions_) {
    if (r.begin <= offset && offset <= r.end()) end = std::max(end, r.end());
  }
  return end;
}

char* ReadCache::prepare(long offset, long length) {
  for (size_t i = 0; i < regions_.size(); ++i) {
    Region& r = regions_[i];
    // A region grows only to half the capacity, so a reader walking the whole file keeps
    // a bounded window of it rather than all of it.
    if (r.end() != offset || r.size + length > capacity_ / 2) continue;
    if (r.size + length > r.capacity) {
      // Doubling keeps a region that grows page by page from being copied at every page.
      const long capacity = buffer_size(std::min(capacity_ / 2, std::max(r.size + length, 2 * r.capacity)));
      auto grown = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity));
      std::memcpy(grown.get(), r.data.get(), static_cast<size_t>(r.size));
      r.data = std::move(grown);
      r.capacity = capacity;
    }
    pending_ = i;
    return r.data.get() + r.size;
  }
  const long capacity = buffer_size(length);
  regions_.push_back(Region{offset, std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity)), 0, capacity});
  pending_ = regions_.size() - 1;
  return regions_.back().data.get();
}

void ReadCache::commit(long arrived) {
  Region& region = regions_[pending_];
  region.size += arrived;
  if (region.size == 0) {
    regions_.erase(regions_.begin() + static_cast<long>(pending_));
    return;
  }
  note_declared(region);
  evict_except(pending_);
}

void ReadCache::note_declared(const Region& region) { note(declared_extent(region.bytes(), region.begin)); }

std::optional<Extent> ReadCache::note(std::optional<Extent> extent) {
  if (!extent || extent->end - extent->begin > kMaxDeclared) return std::nullopt;
  extent->end += past_extent(*extent);
  for (Extent& known : declared_) {
    if (known.begin == extent->begin) {
      known.end = std::max(known.end, extent->end);
      return known;
    }
  }
  if (declared_.size() >= kMaxDeclaredKept) declared_.erase(declared_.begin());
  declared_.push_back(*extent);
  return extent;
}

void ReadCache::evict_except(size_t keep) {
  long total = cached_bytes();
  for (size_t i = 0; total > capacity_ && i < regions_.size();) {
    if (i == keep) {
      ++i;
      continue;
    }
    total -= regions_[i].capacity;
    regions_.erase(regions_.begin() + static_cast<long>(i));
    if (i < keep) --keep;  // erasing shifted the kept region down by one
  }
}

std::optional<Extent> ReadCache::declared_around(long offset) const {
  // Nested (udta, meta) and chained (Ogg pages) extents overlap: the one reaching furthest
  // makes the fewest fetches.
  std::optional<Extent> found;
  for (const Extent& e : declared_) {
    if (e.begin <= offset && offset < e.end && (!found || e.end > found->end)) found = e;
  }
  return found;
}

void ReadCache::note_header_at(long offset) {
  for (const Extent& e : declared_) {
    if (e.begin == offset) return;
  }
  note(declared_extent(view(offset, kLongestDeclaringHeader), offset));
}

long ReadCache::cached_bytes() const {
  long total = 0;
  for (const Region& r : regions_) total += r.capacity;
  return total;
}

}  // namespace vornelle
