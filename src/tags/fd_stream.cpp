#include "tags/fd_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  } else if (const int flags = ::fcntl(fd_, F_GETFL); flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // Regular files ignore the flag, but a file on a network file system need not.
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

TagLib::ByteVector FdStream::read_at(long offset, unsigned long length) {
  if (fd_ < 0 || offset < 0 || offset >= size_ || length == 0) return {};
  const long wanted = static_cast<long>(std::min<unsigned long>(length, static_cast<unsigned long>(size_ - offset)));
  TagLib::ByteVector data = from_cache(offset, wanted);
  // Readers fetch a header alone before its body: a header that the cache already
  // holds declares the structure, so the miss that comes inside it fetches the rest at once.
  if (wanted <= kHeaderRead) cache_.note_header_at(offset);
  if (static_cast<long>(data.size()) == wanted) return data;
  long begin = offset;
  long end = offset + wanted;
  const std::optional<Extent> extent = cache_.declared_around(offset);
  // A large read that no declared structure holds (a picture of many megabytes) goes straight
  // to the caller, rather than into the cache and then out again.
  if (wanted > kDirectRead && (!extent || offset + wanted > extent->end)) return read_direct(offset, wanted);
  if (extent) {
    // Fetch the rest of the declared structure, from where its cached part ends.
    end = std::max(end, extent->end);
    if (const long reach = cache_.end_of_region_reaching(extent->begin); reach >= 0 && reach <= offset) begin = reach;
  } else if (offset >= size_ - kTail) {
    begin = std::max(0L, size_ - kTail);
    end = size_;
  } else {
    end = std::max(end, offset + kBlock);
  }
  // Skip what the cache holds already, across as many regions as hold it.
  long reach = cache_.end_of_region_reaching(offset);
  if (reach > begin) begin = reach;
  while ((reach = cache_.end_of_region_reaching(begin)) > begin) begin = reach;
  end = std::min(end, size_);
  const int error_before = error_;
  if (begin < end) fetch(begin, end);
  if (wanted <= kHeaderRead) cache_.note_header_at(offset);
  data = from_cache(offset, wanted);
  // Whatever the cache kept, a read returns the file's bytes: short only when the file is.
  if (static_cast<long>(data.size()) < wanted && error_ == error_before) return read_direct(offset, wanted);
  return data;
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
