#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <taglib/tiostream.h>

#include "tags/container_kind.h"
#include "tags/read_cache.h"
#include "tags/stream_read.h"

namespace vornelle {

// A TagLib stream that reads a file through one descriptor with pread. It never writes:
// every write, insert, remove or truncate is refused and recorded as an error. I/O errors
// are recorded (first errno wins) instead of being lost, so callers can check error(); a
// read that ends before the size the file had at open counts as EIO (the file shrank).
// Reads are served from one cache shared by everything that reads the file (content sniff,
// guard, duration code, TagLib): a miss fetches a block, or the whole structure that the
// bytes already fetched declare (an ID3v2 tag, a FLAC metadata chain, an MP4 udta atom), or
// the file's last kilobyte, so each region costs one system call however many readers walk
// it a few bytes at a time. Large reads outside the cache go straight to the caller.
class FdStream : public TagLib::IOStream, public ViewableStream {
 public:
  // Opens `path` read-only and close-on-exec without waiting on a FIFO; anything but a
  // regular file, and a path holding a NUL, is recorded as an error. Check isOpen() and error().
  explicit FdStream(const std::string& path);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  TagLib::FileName name() const override { return path_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return true; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  void clear() override {}
  long tell() const override { return position_; }
  long length() override { return size_; }
  void truncate(long length) override;

  // From now on the tag at the file's start is fetched without the picture bytes that a view
  // cutting the pictures of a `kind` file never reads (see picture_stubs): the headers before
  // a picture are walked in the bytes fetched already, and the fetch resumes past its image.
  // A read of the skipped bytes still gets them, with a read of its own.
  void leave_pictures_unread(ContainerKind kind) { pictures_unread_in_ = kind; }

  // Reads up to `length` bytes at `offset` without moving the position.
  TagLib::ByteVector read_at(long offset, unsigned long length);
  // The bytes of read_at fetched the same way, shown in the cache where one region holds them
  // all. Unlike read_at, moves the position past them.
  StreamBytes bytes_at(long offset, unsigned long length) override;

  // The read system calls made so far and the bytes they returned.
  int fetches() const { return fetches_; }
  long fetched_bytes() const { return fetched_bytes_; }
  // The memory the cache holds now.
  long cached_bytes() const { return cache_.cached_bytes(); }

  // The first errno met, 0 when none.
  int error() const { return error_; }
  int fd() const { return fd_; }

  // The file's status when it was opened (zeroed when fstat failed).
  const struct stat& opened_stat() const { return opened_stat_; }

 private:
  void record(int error) {
    if (error_ == 0) error_ = error;
  }
  // Reads `length` bytes at `offset` into `out`; returns how many arrived.
  unsigned long read_fully(char* out, unsigned long length, long offset);

  // Reads [begin, end) into the cache; false when nothing arrived.
  bool fetch(long begin, long end);
  // Fetches [begin, end) of the tag at the file's start, leaving out the picture images.
  void fetch_around_pictures(long begin, long end);
  // Brings [offset, offset + wanted) into the cache as a read of it does; false, fetching
  // nothing, when such a read goes straight to the caller instead.
  bool fetch_for_read(long offset, long wanted);
  TagLib::ByteVector read_direct(long offset, long length);
  // The cached bytes from `offset` on, up to `length`, as far as they run without a gap.
  TagLib::ByteVector from_cache(long offset, long length) const;

  std::string path_;
  int fd_ = -1;
  long size_ = 0;
  struct stat opened_stat_ {};
  long position_ = 0;
  int error_ = 0;
  int fetches_ = 0;
  long fetched_bytes_ = 0;
  ReadCache cache_;
  std::optional<ContainerKind> pictures_unread_in_;
};

}  // namespace vornelle
