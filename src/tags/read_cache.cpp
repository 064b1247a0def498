#include "tags/read_cache.h"

#include <algorithm>

namespace vornelle {
namespace {

// Extents above this are fetched piece by piece as read: a cover of many megabytes goes
// straight from the file to its reader instead of through the cache.
constexpr long kMaxDeclared = 2L << 20;
// Past a declared extent, the headers that readers look at next (the first audio frames, the
// atom after udta) are fetched with it.
constexpr long kPastExtent = 16L << 10;

}  // namespace

std::string_view ReadCache::view(long offset, long length) const {
  // The newest region first: it is the likeliest to be read next.
  for (auto r = regions_.rbegin(); r != regions_.rend(); ++r) {
    if (offset < r->begin || offset >= r->end()) continue;
    const long usable = std::min(length, r->end() - offset);
    return std::string_view(r->bytes).substr(static_cast<size_t>(offset - r->begin), static_cast<size_t>(usable));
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

void ReadCache::store(long offset, std::string bytes) {
  if (bytes.empty()) return;
  Region* region = nullptr;
  for (Region& r : regions_) {
    // A region grows only to half the capacity, so a reader walking the whole file keeps
    // a bounded window of it rather than all of it.
    if (r.end() == offset && static_cast<long>(r.bytes.size() + bytes.size()) <= capacity_ / 2) {
      region = &r;
      break;
    }
  }
  if (region != nullptr) {
    region->bytes += bytes;
  } else {
    regions_.push_back(Region{offset, std::move(bytes)});
    region = &regions_.back();
  }
  note_declared(*region);
  evict_except(region);
}

void ReadCache::note_declared(const Region& region) { note(declared_extent(region.bytes, region.begin)); }

std::optional<Extent> ReadCache::note(std::optional<Extent> extent) {
  if (!extent || extent->end - extent->begin > kMaxDeclared) return std::nullopt;
  extent->end += kPastExtent;
  for (Extent& known : declared_) {
    if (known.begin == extent->begin) {
      known.end = std::max(known.end, extent->end);
      return known;
    }
  }
  declared_.push_back(*extent);
  return extent;
}

void ReadCache::evict_except(const Region* keep) {
  long total = cached_bytes();
  for (auto r = regions_.begin(); total > capacity_ && r != regions_.end();) {
    if (&*r == keep) {
      ++r;
      continue;
    }
    total -= static_cast<long>(r->bytes.size());
    const bool before_keep = &*r < keep;
    r = regions_.erase(r);
    if (before_keep) --keep;  // erasing shifted the kept region down by one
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
  for (const Region& r : regions_) total += static_cast<long>(r.bytes.size());
  return total;
}

}  // namespace vornelle
