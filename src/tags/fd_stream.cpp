#include "tags/fd_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vornelle {

FdStream::FdStream(const std::string& path) : path_(path) {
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

TagLib::ByteVector FdStream::read_at(long offset, unsigned long length) {
  if (fd_ < 0 || offset < 0 || offset >= size_ || length == 0) return {};
  const unsigned long available = static_cast<unsigned long>(size_ - offset);
  if (length > available) length = available;
  if (length <= kSmallRead) {
    const long end = offset + static_cast<long>(length);
    if (offset < window_begin_ || end > window_begin_ + window_size_) {
      if (!window_) window_ = std::make_unique<char[]>(kWindowSize);
      window_begin_ = offset;
      window_size_ = static_cast<long>(read_fully(window_.get(), std::min(kWindowSize, available), offset));
    }
    const long usable = std::min(end, window_begin_ + window_size_) - offset;
    return TagLib::ByteVector(window_.get() + (offset - window_begin_), static_cast<unsigned int>(usable));
  }
  TagLib::ByteVector data(static_cast<unsigned int>(length), '\0');
  data.resize(static_cast<unsigned int>(read_fully(data.data(), length, offset)));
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
