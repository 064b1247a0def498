#include "tags/transaction_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace vornelle {
namespace {

constexpr long kCopyChunk = 1 << 20;

int pwrite_all(int fd, const char* data, long count, long offset) {
  while (count > 0) {
    const ssize_t n = ::pwrite(fd, data, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data += n;
    count -= n;
    offset += n;
  }
  return 0;
}

int pread_all(int fd, char* data, long count, long offset) {
  while (count > 0) {
    const ssize_t n = ::pread(fd, data, static_cast<size_t>(count), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // the file became shorter under us
    data += n;
    count -= n;
    offset += n;
  }
  return 0;
}

// Owns a temporary file: unlinks and closes it unless released.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& directory, const std::string& base) {
    path_ = directory + "/." + base + ".vornelle-XXXXXX";
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) error_ = errno;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!released_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& path() const { return path_; }

  // Closes the descriptor, reporting a failure of the close itself.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }
  void release() { released_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  int error_ = 0;
  bool released_ = false;
};

void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename already happened; a failed directory sync cannot be undone
  ::close(fd);
}

}  // namespace

TransactionStream::TransactionStream(FdStream& original) : original_(original) {
  original_length_ = original.length();
  length_ = original_length_;
  if (length_ > 0) pieces_.push_back(Piece{length_, 0, nullptr});
}

size_t TransactionStream::split_at(long offset) {
  long start = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    Piece& piece = pieces_[i];
    if (offset == start) return i;
    if (offset < start + piece.length) {
      Piece tail = piece;
      const long head = offset - start;
      piece.length = head;
      tail.length -= head;
      tail.source += head;
      pieces_.insert(pieces_.begin() + static_cast<long>(i) + 1, tail);
      return i + 1;
    }
    start += piece.length;
  }
  return pieces_.size();
}

void TransactionStream::replace(long start, long removed, const char* bytes, long count) {
  modified_ = true;
  if (start > length_) {
    // Writing past the end fills the gap with zeros, as a file does.
    const long gap = start - length_;
    pieces_.push_back(Piece{gap, 0, std::make_shared<const std::string>(static_cast<size_t>(gap), '\0')});
    length_ = start;
  }
  removed = std::clamp(removed, 0L, length_ - start);
  const size_t first = split_at(start);
  const size_t last = split_at(start + removed);
  pieces_.erase(pieces_.begin() + static_cast<long>(first), pieces_.begin() + static_cast<long>(last));
  if (count > 0) {
    pieces_.insert(pieces_.begin() + static_cast<long>(first),
                   Piece{count, 0, std::make_shared<const std::string>(bytes, static_cast<size_t>(count))});
  }
  length_ += count - removed;
}

TagLib::ByteVector TransactionStream::read_at(long offset, unsigned long length) {
  if (offset < 0 || offset >= length_ || length == 0) return {};
  const long wanted = std::min(static_cast<long>(std::min(length, 0x7FFFFFFFUL)), length_ - offset);
  TagLib::ByteVector out(static_cast<unsigned int>(wanted), '\0');
  long start = 0;
  long done = 0;
  for (const Piece& piece : pieces_) {
    if (done == wanted) break;
    const long end = start + piece.length;
    const long at = offset + done;
    if (at < end) {
      const long within = at - start;
      const long take = std::min(piece.length - within, wanted - done);
      if (piece.data) {
        std::copy_n(piece.data->data() + piece.source + within, take, out.data() + done);
      } else {
        const TagLib::ByteVector bytes = original_.read_at(piece.source + within, static_cast<unsigned long>(take));
        if (static_cast<long>(bytes.size()) != take) {
          out.resize(static_cast<unsigned int>(done + static_cast<long>(bytes.size())));
          std::copy(bytes.begin(), bytes.end(), out.data() + done);
          return out;
        }
        std::copy(bytes.begin(), bytes.end(), out.data() + done);
      }
      done += take;
    }
    start = end;
  }
  return out;
}

TagLib::ByteVector TransactionStream::readBlock(unsigned long length) {
  TagLib::ByteVector data = read_at(position_, length);
  position_ += static_cast<long>(data.size());
  return data;
}

void TransactionStream::writeBlock(const TagLib::ByteVector& data) {
  replace(position_, static_cast<long>(data.size()), data.data(), static_cast<long>(data.size()));
  position_ += static_cast<long>(data.size());
}

void TransactionStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replaced) {
  replace(static_cast<long>(start), static_cast<long>(replaced), data.data(), static_cast<long>(data.size()));
}

void TransactionStream::removeBlock(unsigned long start, unsigned long length) {
  if (static_cast<long>(start) >= length_) return;
  replace(static_cast<long>(start), static_cast<long>(length), nullptr, 0);
}

void TransactionStream::truncate(long length) {
  if (length < 0) return;
  if (length < length_) replace(length, length_ - length, nullptr, 0);
  if (length > length_) replace(length, 0, nullptr, 0);
}

void TransactionStream::seek(long offset, Position p) {
  long base = 0;
  if (p == Current) base = position_;
  if (p == End) base = length_;
  position_ = std::max(0L, base + offset);
}

bool TransactionStream::moves_bytes() const {
  if (length_ != original_length_) return true;
  long at = 0;
  for (const Piece& piece : pieces_) {
    if (!piece.data && piece.source != at) return true;
    at += piece.length;
  }
  return false;
}

int TransactionStream::write_in_place(int write_fd) {
  struct Backup {
    long offset;
    std::string bytes;
  };
  std::vector<Backup> written;
  int error = 0;
  long at = 0;
  for (const Piece& piece : pieces_) {
    if (piece.data) {
      Backup backup{at, std::string(static_cast<size_t>(piece.length), '\0')};
      error = pread_all(original_.fd(), backup.bytes.data(), piece.length, at);
      if (error == 0) error = pwrite_all(write_fd, piece.data->data() + piece.source, piece.length, at);
      if (error != 0) break;
      written.push_back(std::move(backup));
    }
    at += piece.length;
  }
  if (error == 0 && ::fdatasync(write_fd) != 0) error = errno;
  if (error != 0) {
    // Put back what was already overwritten, so a failed save leaves the file as it was.
    for (const Backup& backup : written) {
      pwrite_all(write_fd, backup.bytes.data(), static_cast<long>(backup.bytes.size()), backup.offset);
    }
    ::fdatasync(write_fd);
  }
  return error;
}

int TransactionStream::write_copy(int fd, long from) {
  std::string buffer;
  long start = 0;
  for (const Piece& piece : pieces_) {
    const long end = start + piece.length;
    for (long at = std::max(start, from); at < end;) {
      const long take = std::min(kCopyChunk, end - at);
      const long source = piece.source + (at - start);
      int error = 0;
      if (piece.data) {
        error = pwrite_all(fd, piece.data->data() + source, take, at - from);
      } else {
        buffer.resize(static_cast<size_t>(take));
        error = pread_all(original_.fd(), buffer.data(), take, source);
        if (error == 0) error = pwrite_all(fd, buffer.data(), take, at - from);
      }
      if (error != 0) return error;
      at += take;
    }
    start = end;
  }
  return 0;
}

int TransactionStream::replace_by_rename(const std::string& target, const std::string& directory,
                                         const std::string& base, const struct stat& original_stat,
                                         bool* owner_kept) {
  TemporaryFile staged(directory, base);
  if (staged.fd() < 0) return staged.error();
  if (const int error = write_copy(staged.fd(), 0); error != 0) return error;
  if (::fsync(staged.fd()) != 0) return errno;
  struct stat staged_stat;
  if (::fstat(staged.fd(), &staged_stat) != 0) return errno;
  if (staged_stat.st_uid != original_stat.st_uid || staged_stat.st_gid != original_stat.st_gid) {
    if (::fchown(staged.fd(), original_stat.st_uid, original_stat.st_gid) != 0) {
      *owner_kept = false;
      return errno;
    }
  }
  // After fchown, which clears set-id bits.
  if (::fchmod(staged.fd(), original_stat.st_mode & 07777) != 0) return errno;
  if (const int error = staged.close(); error != 0) return error;
  if (::rename(staged.path().c_str(), target.c_str()) != 0) return errno;
  staged.release();
  sync_directory(directory);
  return 0;
}

int TransactionStream::rewrite_through(int write_fd, const std::string& directory, const std::string& base) {
  long first = 0;
  for (const Piece& piece : pieces_) {
    if (piece.data || piece.source != first) break;
    first += piece.length;
  }
  TemporaryFile staged(directory, base);
  if (staged.fd() < 0) return staged.error();
  if (const int error = write_copy(staged.fd(), first); error != 0) return error;
  if (length_ > original_length_) {
    // Reserve the room first: once it is there, overwriting cannot run out of space.
    const int error = ::posix_fallocate(write_fd, original_length_, length_ - original_length_);
    if (error != 0) {
      if (::ftruncate(write_fd, original_length_) != 0) return errno;
      return error;
    }
  }
  std::string buffer;
  for (long at = first; at < length_;) {
    const long take = std::min(kCopyChunk, length_ - at);
    buffer.resize(static_cast<size_t>(take));
    int error = pread_all(staged.fd(), buffer.data(), take, at - first);
    if (error == 0) error = pwrite_all(write_fd, buffer.data(), take, at);
    if (error != 0) return error;
    at += take;
  }
  if (length_ < original_length_ && ::ftruncate(write_fd, length_) != 0) return errno;
  if (::fdatasync(write_fd) != 0) return errno;
  return 0;
}

int TransactionStream::commit(int write_fd, const std::string& path, const struct stat& original_stat) {
  if (!modified_) return 0;
  if (!moves_bytes()) return write_in_place(write_fd);

  // The temporary file goes beside the link's target, which is what gets replaced.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return errno;
  const std::string target = resolved;
  std::free(resolved);
  const size_t slash = target.rfind('/');
  const std::string directory = slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = target.substr(slash + 1);

  if (original_stat.st_nlink > 1) return rewrite_through(write_fd, directory, base);
  bool owner_kept = true;
  const int error = replace_by_rename(target, directory, base, original_stat, &owner_kept);
  if (!owner_kept) return rewrite_through(write_fd, directory, base);
  return error;
}

}  // namespace vornelle
