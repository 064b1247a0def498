#include "tags/fd_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tags/picture_stubs.h"

namespace vornelle {

namespace {

// What the cache may hold at most; a few MiB bounds the memory of many parallel reads.
constexpr long kCacheCapacity = 4L << 20;
// A miss fetches at least this much: the headers that follow are nearly always within it.
constexpr long kBlock = 2048;
// A miss within this distance of the end fetches all of it: ID3v1, APE and Lyrics3 footers.
constexpr long kTail = 1024;
// Reads up to this size may be a structure's header (an atom's 8 bytes, an Ogg page's 27).
constexpr long kHeaderRead = 32;
// Reads above this that the cache does not hold go straight to the caller.
constexpr long kDirectRead = 256L << 10;

// A picture view reads the start of each image (and the walk that finds the image reads up
// to 512 bytes of its frame), so that much of it is still fetched.
constexpr long kImageStartRead = 512;
// Searches for a signature read the file's first 4 KiB (and a few bytes for the signature that
// may straddle the next piece) in one read; an image starting there is fetched that far, so
// that read comes from the cache.
constexpr long kSearchedHead = 4096 + 16;
// A shorter image costs less to fetch than the extra read skipping it may cost.
constexpr long kLeastSkipped = 16L << 10;
// When the header walk needs a header not fetched yet, it is fetched with this much after it
// (the picture fields that come first), and the walk goes on.
constexpr long kWalkAhead = 16L << 10;
constexpr int kMostWalkRounds = 8;

// The cached bytes as a stream, for walking the headers in them: a read reaching bytes not
// cached returns the part that is and notes where the missing bytes begin.
class CachedBytes : public TagLib::IOStream {
 public:
  CachedBytes(const ReadCache& cache, long size) : cache_(cache), size_(size) {}
  TagLib::FileName name() const override { return ""; }
  TagLib::ByteVector readBlock(unsigned long length) override {
    const long wanted = std::min(static_cast<long>(length), std::max(0L, size_ - position_));
    TagLib::ByteVector data;
    for (long at = position_; at < position_ + wanted;) {
      const std::string_view piece = cache_.view(at, position_ + wanted - at);
      if (piece.empty()) {
        misses.push_back(at);
        break;
      }
      data.append(TagLib::ByteVector(piece.data(), static_cast<unsigned int>(piece.size())));
      at += static_cast<long>(piece.size());
    }
    position_ += static_cast<long>(data.size());
    return data;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position p) override {
    const long base = p == Current ? position_ : p == End ? size_ : 0;
    position_ = std::max(0L, base + offset);
  }
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return size_; }
  void truncate(long) override {}

  std::vector<long> misses;  // where reads found no cached bytes, in the order met

 private:
  const ReadCache& cache_;
  long size_;
  long position_ = 0;
};

// What walking the cached headers found: the images worth leaving unread, and where the walk
// needs bytes not fetched yet (-1 when it needs none).
struct PictureWalk {
  std::vector<Extent> unread;
  long needs = -1;
  bool needs_what_follows_an_image = false;
};

PictureWalk walk_cached_headers(ContainerKind kind, const ReadCache& cache, long size) {
  CachedBytes bytes(cache, size);
  PictureWalk walk;
  std::vector<Extent> cut;
  for (const Splice& s : picture_stub_splices(kind, bytes)) {
    // The splices that remove bytes remove the images past their first bytes.
    if (!s.bytes.isEmpty() || s.length <= 0) continue;
    cut.push_back({s.offset, s.offset + s.length});
    const Extent unread{std::max(s.offset + kImageStartRead, kSearchedHead), s.offset + s.length};
    if (unread.end - unread.begin >= kLeastSkipped) walk.unread.push_back(unread);
  }
  for (const long miss : bytes.misses) {
    // The walk reads a little into an image it then cuts; those bytes are not needed.
    const auto in_image = [&](const Extent& e) { return miss > e.begin && miss < e.end; };
    if (std::any_of(cut.begin(), cut.end(), in_image)) continue;
    walk.needs = miss;
    walk.needs_what_follows_an_image = std::any_of(cut.begin(), cut.end(), [&](const Extent& e) { return miss == e.end; });
    break;
  }
  return walk;
}

}  // namespace

FdStream::FdStream(const std::string& path) : path_(path), cache_(kCacheCapacity) {
  // A path with a NUL inside would name the file before it: it names none.
  if (path.find('\0') != std::string::npos) {
    record(ENOENT);
    return;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer for ever.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    record(errno);
    return;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    record(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A directory, FIFO or device opens, but has no audio in it.
    record(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  } else if (::fcntl(fd_, F_SETFL, 0) != 0) {
    // Regular files ignore the flag, but a file on a network file system need not. O_NONBLOCK
    // is the only status flag the open set that F_SETFL can change, so no F_GETFL is needed.
    record(errno);
  } else {
    size_ = static_cast<long>(st.st_size);
    opened_stat_ = st;
  }
}

FdStream::~FdStream() {
  // Close once: a retried close could close a descriptor another thread just opened.
  if (fd_ >= 0) ::close(fd_);
}

unsigned long FdStream::read_fully(char* out, unsigned long length, long offset) {
  unsigned long done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, out + done, length - done, offset + static_cast<off_t>(done));
    ++fetches_;
    if (n > 0) fetched_bytes_ += n;
    if (n < 0) {
      if (errno == EINTR) continue;
      record(errno);
      break;
    }
    if (n == 0) {
      // Reads never reach past the size at open, so the file was cut short meanwhile.
      record(EIO);
      break;
    }
    done += static_cast<unsigned long>(n);
  }
  return done;
}

bool FdStream::fetch(long begin, long end) {
  char* room = cache_.prepare(begin, end - begin);
  const auto arrived = static_cast<long>(read_fully(room, static_cast<unsigned long>(end - begin), begin));
  cache_.commit(arrived);
  return arrived > 0;
}

void FdStream::fetch_around_pictures(long begin, long end) {
  for (int round = 1; begin < end; ++round) {
    const PictureWalk walk = walk_cached_headers(*pictures_unread_in_, cache_, size_);
    // Past a picture's image the rest is fetched at once (a second large picture is rare);
    // a header further on is fetched with the fields after it, and walked before going on.
    long upto = end;
    if (round < kMostWalkRounds && walk.needs >= begin && walk.needs < end && !walk.needs_what_follows_an_image)
      upto = std::min(end, walk.needs + kWalkAhead);
    for (const Extent& image : walk.unread) {
      if (image.end <= begin || image.begin >= upto) continue;
      if (image.begin > begin && !fetch(begin, image.begin)) return;
      begin = std::max(begin, image.end);
    }
    if (begin < upto && !fetch(begin, upto)) return;
    begin = std::max(begin, upto);
  }
}

TagLib::ByteVector FdStream::read_direct(long offset, long length) {
  TagLib::ByteVector data(static_cast<unsigned int>(length), '\0');
  data.resize(static_cast<unsigned int>(read_fully(data.data(), static_cast<unsigned long>(length), offset)));
  return data;
}

TagLib::ByteVector FdStream::from_cache(long offset, long length) const {
  const std::string_view first = cache_.view(offset, length);
  TagLib::ByteVector data(first.data(), static_cast<unsigned int>(first.size()));
  // A read across the boundary of two regions takes its bytes from both.
  for (long at = offset + static_cast<long>(first.size()); !first.empty() && at < offset + length;) {
    const std::string_view piece = cache_.view(at, offset + length - at);
    if (piece.empty()) break;
    data.append(TagLib::ByteVector(piece.data(), static_cast<unsigned int>(piece.size())));
    at += static_cast<long>(piece.size());
  }
  return data;
}

bool FdStream::fetch_for_read(long offset, long wanted) {
  long begin = offset;
  long end = offset + wanted;
  // An Ogg stream whose pictures are left unread is walked page header by page header (the
  // comment header's pages hold the pictures): no page is fetched whole, and a small miss
  // fetches no more than a page header with its segment table.
  const bool ogg_walk = pictures_unread_in_ && primary_tag_kind(*pictures_unread_in_) == TagKind::VorbisComments &&
                        *pictures_unread_in_ != ContainerKind::Flac;
  std::optional<Extent> extent;
  if (!ogg_walk) extent = cache_.declared_around(offset);
  // A large read that no declared structure holds (a picture of many megabytes) goes straight
  // to the caller, rather than into the cache and then out again.
  if (wanted > kDirectRead && (!extent || offset + wanted > extent->end)) return false;
  if (extent) {
    // Fetch the rest of the declared structure, from where its cached part ends.
    end = std::max(end, extent->end);
    if (const long reach = cache_.end_of_region_reaching(extent->begin); reach >= 0 && reach <= offset) begin = reach;
  } else if (offset >= size_ - kTail) {
    begin = std::max(0L, size_ - kTail);
    end = size_;
  } else if (pictures_unread_in_ && *pictures_unread_in_ != ContainerKind::Mp4 && offset < kSearchedHead) {
    // An image left unread begins no earlier than this, so the bytes before it come at once.
    // No MP4 reader searches the head: its readers walk the few atom headers there, and the
    // rest of the block would be audio (or moov, which comes with the next miss).
    end = std::max(end, kSearchedHead);
  } else if (ogg_walk) {
    end = std::max(end, offset + kLongestDeclaringHeader);
  } else {
    end = std::max(end, offset + kBlock);
  }
  // Skip what the cache holds already, across as many regions as hold it.
  long reach = cache_.end_of_region_reaching(offset);
  if (reach > begin) begin = reach;
  while ((reach = cache_.end_of_region_reaching(begin)) > begin) begin = reach;
  end = std::min(end, size_);
  if (begin < end) {
    if (pictures_unread_in_ && extent && extent->frames_follow && extent->begin == 0) {
      fetch_around_pictures(begin, end);
    } else {
      fetch(begin, end);
    }
  }
  if (wanted <= kHeaderRead) cache_.note_header_at(offset);
  return true;
}

TagLib::ByteVector FdStream::read_at(long offset, unsigned long length) {
  if (fd_ < 0 || offset < 0 || offset >= size_ || length == 0) return {};
  const long wanted = static_cast<long>(std::min<unsigned long>(length, static_cast<unsigned long>(size_ - offset)));
  TagLib::ByteVector data = from_cache(offset, wanted);
  // Readers fetch a header alone before its body: a header that the cache already
  // holds declares the structure, so the miss that comes inside it fetches the rest at once.
  if (wanted <= kHeaderRead) cache_.note_header_at(offset);
  if (static_cast<long>(data.size()) == wanted) return data;
  const int error_before = error_;
  if (!fetch_for_read(offset, wanted)) return read_direct(offset, wanted);
  data = from_cache(offset, wanted);
  // Whatever the cache kept, a read returns the file's bytes: short only when the file is.
  if (static_cast<long>(data.size()) < wanted && error_ == error_before) return read_direct(offset, wanted);
  return data;
}

StreamBytes FdStream::bytes_at(long offset, unsigned long length) {
  offset = std::max(0L, offset);  // as seek() clamps it
  StreamBytes out;
  if (fd_ >= 0 && offset < size_ && length > 0) {
    const long wanted = static_cast<long>(std::min<unsigned long>(length, static_cast<unsigned long>(size_ - offset)));
    std::string_view held = cache_.view(offset, wanted);
    // Headers go through read_at: they are small, and their reads note what they declare.
    if (wanted > kHeaderRead && static_cast<long>(held.size()) < wanted && fetch_for_read(offset, wanted)) {
      held = cache_.view(offset, wanted);
    }
    if (wanted > kHeaderRead && static_cast<long>(held.size()) == wanted) {
      out.shown = held;
    } else {
      out.copy = read_at(offset, length);
    }
  }
  position_ = offset + static_cast<long>(out.bytes().size());
  return out;
}

TagLib::ByteVector FdStream::readBlock(unsigned long length) {
  TagLib::ByteVector data = read_at(position_, length);
  position_ += static_cast<long>(data.size());
  return data;
}

void FdStream::writeBlock(const TagLib::ByteVector&) { record(EBADF); }
void FdStream::insert(const TagLib::ByteVector&, unsigned long, unsigned long) { record(EBADF); }
void FdStream::removeBlock(unsigned long, unsigned long) { record(EBADF); }
void FdStream::truncate(long) { record(EBADF); }

void FdStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = position_;
  if (p == End) base = size_;
  const long target = base + offset;
  // TagLib seeks before the start only on damaged input; clamp like a file does.
  position_ = target < 0 ? 0 : target;
}

}  // namespace vornelle
