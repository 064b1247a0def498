#include "tags/commit_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/positioned_io.h"
#include "tags/file_lock.h"

namespace vornelle {
namespace {

// Layout: magic, device, inode, original length, name length, name, range count, each range's
// offset and length, the saved bytes of each range in order, then the trailer: the length of
// everything before it, its checksum and the closing magic. A journal whose size, trailer or
// checksum disagree was torn while it was written, before the audio file was touched.
constexpr char kMagic[8] = {'V', 'N', 'L', 'J', 'R', 'N', 'L', '1'};
constexpr char kClosingMagic[8] = {'V', 'N', 'L', 'J', 'E', 'N', 'D', '1'};
constexpr long kTrailerSize = 24;
constexpr long kChunk = 1 << 20;
constexpr uint64_t kMaxRanges = 1 << 20;

// A 64-bit checksum that mixes eight bytes at a time; it detects torn writes, not attacks.
class Checksum {
 public:
  void add(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      word_ |= static_cast<uint64_t>(static_cast<unsigned char>(data[i])) << (8 * filled_);
      if (++filled_ == 8) flush();
    }
  }
  uint64_t value() {
    if (filled_ > 0) flush();
    return state_ ^ (state_ >> 29);
  }

 private:
  void flush() {
    state_ = (state_ ^ word_) * 0x9E3779B97F4A7C15ULL;
    state_ = (state_ << 31) | (state_ >> 33);
    word_ = 0;
    filled_ = 0;
  }
  uint64_t state_ = 0xCBF29CE484222325ULL;
  uint64_t word_ = 0;
  int filled_ = 0;
};

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

uint64_t get_u64(const char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return value;
}

uint64_t name_hash(const std::string& base) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const unsigned char c : base) h = (h ^ c) * 0x100000001B3ULL;
  return h;
}

std::string hashed_name(const std::string& base, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, ".vornelle-%016llx.%s", static_cast<unsigned long long>(name_hash(base)), suffix);
  return name;
}

// A journal read back from disk and found whole.
struct ParsedJournal {
  uint64_t device = 0;
  uint64_t inode = 0;
  long original_length = 0;
  std::string name;
  std::vector<std::pair<ByteRange, long>> saved;  // range, where its bytes sit
};

enum class Parse { Whole, Torn };

Parse parse_journal(int fd, ParsedJournal* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < kTrailerSize + 44) return Parse::Torn;
  const long size = static_cast<long>(st.st_size);
  char trailer[kTrailerSize];
  if (pread_all(fd, trailer, kTrailerSize, size - kTrailerSize) != 0) return Parse::Torn;
  if (std::memcmp(trailer + 16, kClosingMagic, 8) != 0) return Parse::Torn;
  if (get_u64(trailer) != static_cast<uint64_t>(size - kTrailerSize)) return Parse::Torn;
  Checksum checksum;
  std::string buffer;
  for (long at = 0; at < size - kTrailerSize;) {
    const long take = std::min(kChunk, size - kTrailerSize - at);
    buffer.resize(static_cast<size_t>(take));
    if (pread_all(fd, buffer.data(), take, at) != 0) return Parse::Torn;
    checksum.add(buffer.data(), buffer.size());
    at += take;
  }
  if (checksum.value() != get_u64(trailer + 8)) return Parse::Torn;

  // The checksum holds, so the header was written by a commit; still check every bound.
  std::string header(static_cast<size_t>(std::min<long>(size - kTrailerSize, 44 + 4096)), '\0');
  if (pread_all(fd, header.data(), static_cast<long>(header.size()), 0) != 0) return Parse::Torn;
  if (std::memcmp(header.data(), kMagic, 8) != 0) return Parse::Torn;
  out->device = get_u64(header.data() + 8);
  out->inode = get_u64(header.data() + 16);
  const uint64_t length = get_u64(header.data() + 24);
  const uint64_t name_length = get_u64(header.data() + 32);
  if (length > static_cast<uint64_t>(INT64_MAX) || name_length > 4096 || 44 + name_length > header.size()) {
    return Parse::Torn;
  }
  out->original_length = static_cast<long>(length);
  out->name.assign(header.data() + 40, name_length);
  long at = 40 + static_cast<long>(name_length);
  char count_bytes[8];
  if (pread_all(fd, count_bytes, 8, at) != 0) return Parse::Torn;
  const uint64_t count = get_u64(count_bytes);
  at += 8;
  if (count > kMaxRanges || at + static_cast<long>(count) * 16 > size - kTrailerSize) return Parse::Torn;
  std::string table(static_cast<size_t>(count) * 16, '\0');
  if (count > 0 && pread_all(fd, table.data(), static_cast<long>(table.size()), at) != 0) return Parse::Torn;
  long data_at = at + static_cast<long>(table.size());
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = get_u64(table.data() + i * 16);
    const uint64_t range_length = get_u64(table.data() + i * 16 + 8);
    if (offset > length || range_length > length - offset) return Parse::Torn;
    if (static_cast<uint64_t>(data_at) + range_length > static_cast<uint64_t>(size - kTrailerSize)) return Parse::Torn;
    out->saved.push_back({ByteRange{static_cast<long>(offset), static_cast<long>(range_length)}, data_at});
    data_at += static_cast<long>(range_length);
  }
  if (data_at != size - kTrailerSize) return Parse::Torn;
  return Parse::Whole;
}

int apply_saved(int journal_fd, int file_fd, const std::vector<std::pair<ByteRange, long>>& saved,
                long original_length, long written_end = LONG_MAX) {
  std::string buffer;
  for (const auto& [range, at] : saved) {
    const long length = std::clamp(written_end - range.offset, 0L, range.length);
    for (long done = 0; done < length;) {
      const long take = std::min(kChunk, length - done);
      buffer.resize(static_cast<size_t>(take));
      if (const int error = pread_all(journal_fd, buffer.data(), take, at + done); error != 0) return error;
      if (const int error = pwrite_all(file_fd, buffer.data(), take, range.offset + done); error != 0) return error;
      done += take;
    }
  }
  struct stat st;
  if (::fstat(file_fd, &st) != 0) return errno;
  if (st.st_size != original_length && ::ftruncate(file_fd, original_length) != 0) return errno;
  if (::fdatasync(file_fd) != 0) return errno;
  return 0;
}

}  // namespace

int sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

bool may_not_create_here(int error) { return error == EACCES || error == EPERM || error == EROFS; }

std::optional<CommitPlace> commit_place(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  CommitPlace place;
  place.target = resolved;
  std::free(resolved);
  const size_t slash = place.target.rfind('/');
  place.directory = slash == 0 ? "/" : place.target.substr(0, slash);
  place.base = place.target.substr(slash + 1);
  return place;
}

std::string journal_name(const std::string& base) { return hashed_name(base, "journal"); }
std::string staging_name(const std::string& base) { return hashed_name(base, "new"); }

std::optional<CommitJournal> CommitJournal::begin(const CommitPlace& place, int file_fd, const struct stat& file_stat,
                                                  std::vector<ByteRange> ranges, int* error) {
  // Recovery takes a journal with more ranges for a torn one, and would leave the file as the
  // commit left it.
  if (ranges.size() > kMaxRanges) {
    *error = E2BIG;
    return std::nullopt;
  }
  CommitJournal journal;
  journal.directory_ = place.directory;
  journal.original_length_ = static_cast<long>(file_stat.st_size);
  const std::string path = place.directory + "/" + journal_name(place.base);
  // Readable by whoever may read the file, so that the next writer can roll it back.
  const mode_t mode = file_stat.st_mode & 0666;
  // A journal already there is one that recovery could not apply or remove: it may be all
  // that can repair the file, so the commit fails (EEXIST) rather than replace it.
  journal.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (journal.fd_ < 0 && errno == EEXIST) {
    *error = EEXIST;
    return std::nullopt;
  }
  if (journal.fd_ >= 0) {
    journal.path_ = path;
  } else {
    if (!may_not_create_here(errno)) {
      *error = errno;
      return std::nullopt;
    }
    // No new name can be made here: keep the saved bytes in a file without a name.
    journal.fd_ = ::open(place.directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (journal.fd_ < 0) journal.fd_ = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (journal.fd_ < 0) {
      *error = errno;
      return std::nullopt;
    }
  }

  std::string header(kMagic, 8);
  put_u64(header, file_stat.st_dev);
  put_u64(header, file_stat.st_ino);
  put_u64(header, static_cast<uint64_t>(file_stat.st_size));
  put_u64(header, place.base.size());
  header += place.base;
  put_u64(header, ranges.size());
  for (const ByteRange& range : ranges) {
    put_u64(header, static_cast<uint64_t>(range.offset));
    put_u64(header, static_cast<uint64_t>(range.length));
  }
  auto fail = [&](int e) {
    *error = e;
    return std::optional<CommitJournal>();  // the destructor removes the partial journal
  };
  // Everything goes through one buffer, written a chunk at a time: a journal of a few runs
  // takes a single write.
  Checksum checksum;
  std::string& out = header;
  long flushed = 0;
  auto flush = [&]() {
    checksum.add(out.data(), out.size());
    const int e = pwrite_all(journal.fd_, out.data(), static_cast<long>(out.size()), flushed);
    flushed += static_cast<long>(out.size());
    out.clear();
    return e;
  };
  for (const ByteRange& range : ranges) {
    journal.saved_.push_back(Saved{range, flushed + static_cast<long>(out.size())});
    for (long done = 0; done < range.length;) {
      const long take = std::min(kChunk, range.length - done);
      const size_t was = out.size();
      out.resize(was + static_cast<size_t>(take));
      if (const int e = pread_all(file_fd, out.data() + was, take, range.offset + done); e != 0) return fail(e);
      done += take;
      if (static_cast<long>(out.size()) >= kChunk) {
        if (const int e = flush(); e != 0) return fail(e);
      }
    }
  }
  checksum.add(out.data(), out.size());
  const long at = flushed + static_cast<long>(out.size());
  put_u64(out, static_cast<uint64_t>(at));
  put_u64(out, checksum.value());
  out.append(kClosingMagic, 8);
  if (const int e = pwrite_all(journal.fd_, out.data(), static_cast<long>(out.size()), flushed); e != 0) return fail(e);
  if (journal.durable()) {
    if (::fsync(journal.fd_) != 0) return fail(errno);
    // The journal's name must be on disk too before the file changes.
    journal.directory_fd_ = ::open(journal.directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (journal.directory_fd_ < 0 || ::fsync(journal.directory_fd_) != 0) return fail(errno);
  }
  return journal;
}

CommitJournal::CommitJournal(CommitJournal&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      directory_(std::move(other.directory_)),
      directory_fd_(other.directory_fd_),
      original_length_(other.original_length_),
      saved_(std::move(other.saved_)),
      keep_(other.keep_) {
  other.fd_ = -1;
  other.directory_fd_ = -1;
  other.path_.clear();
}

CommitJournal::~CommitJournal() {
  // A journal dropped without finish() belongs to a commit that never touched the file, or
  // whose restore failed: only the latter keeps its name, for the next open to roll back.
  if (fd_ >= 0) ::close(fd_);
  if (directory_fd_ >= 0) ::close(directory_fd_);
  if (!path_.empty() && !keep_) ::unlink(path_.c_str());
}

int CommitJournal::read_original(int file_fd, long offset, char* out, long count) const {
  while (count > 0) {
    long take = count;
    const Saved* inside = nullptr;
    // The saved ranges are sorted and disjoint: the first that ends past `offset` holds it or
    // lies after it.
    const auto next = std::partition_point(saved_.begin(), saved_.end(), [offset](const Saved& saved) {
      return saved.range.offset + saved.range.length <= offset;
    });
    if (next != saved_.end()) {
      if (offset >= next->range.offset) {
        inside = &*next;
        take = std::min(take, next->range.offset + next->range.length - offset);
      } else {
        take = std::min(take, next->range.offset - offset);
      }
    }
    const int error = inside ? pread_all(fd_, out, take, inside->at + (offset - inside->range.offset))
                             : pread_all(file_fd, out, take, offset);
    if (error != 0) return error;
    out += take;
    offset += take;
    count -= take;
  }
  return 0;
}

int CommitJournal::restore(int file_fd, long written_end) {
  std::vector<std::pair<ByteRange, long>> saved;
  for (const Saved& s : saved_) saved.push_back({s.range, s.at});
  const int error = apply_saved(fd_, file_fd, saved, original_length_, written_end);
  if (error != 0) keep_ = true;  // the next open tries again
  return error;
}

int CommitJournal::finish() {
  if (path_.empty()) return 0;
  if (::unlink(path_.c_str()) != 0) return errno;
  path_.clear();
  ::fsync(directory_fd_);  // the file holds its new content: not reported
  return 0;
}

Recovery recover_commit(const CommitPlace& place) {
  const std::string staging = place.directory + "/" + staging_name(place.base);
  ::unlink(staging.c_str());  // a dead writer's staged copy; the live writer would hold the lock
  const std::string path = place.directory + "/" + journal_name(place.base);
  const int journal_fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (journal_fd < 0) return Recovery::None;
  ParsedJournal parsed;
  Recovery outcome = Recovery::Discarded;
  struct stat journal_stat;
  if (::fstat(journal_fd, &journal_stat) != 0 || !S_ISREG(journal_stat.st_mode)) {
    ::close(journal_fd);
    return Recovery::None;
  }
  if (parse_journal(journal_fd, &parsed) == Parse::Whole) {
    if (parsed.name != place.base) {
      ::close(journal_fd);
      return Recovery::None;  // another file's journal under a colliding name: not ours to touch
    }
    const int file_fd = ::open(place.target.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (file_fd < 0 || ::fstat(file_fd, &st) != 0) {
      if (file_fd >= 0) ::close(file_fd);
      ::close(journal_fd);
      return Recovery::Failed;  // cannot write the file now; a later writer will
    }
    if (static_cast<uint64_t>(st.st_dev) == parsed.device && static_cast<uint64_t>(st.st_ino) == parsed.inode &&
        S_ISREG(st.st_mode)) {
      if (apply_saved(journal_fd, file_fd, parsed.saved, parsed.original_length) != 0) outcome = Recovery::Failed;
      else outcome = Recovery::RolledBack;
    }
    ::close(file_fd);
  }
  ::close(journal_fd);
  if (outcome != Recovery::Failed && ::unlink(path.c_str()) == 0) sync_directory(place.directory);
  return outcome;
}

void roll_back_interrupted_commit(const std::string& path) {
  // Every read passes here. A path that is not itself a symbolic link names the file in the
  // directory its text names, so only a link needs realpath's walk (a readlink a component).
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  std::optional<CommitPlace> place;
  if (S_ISLNK(st.st_mode)) {
    place = commit_place(path);
    if (!place) return;
  } else {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      place = CommitPlace{path, ".", path};
    } else {
      place = CommitPlace{path, slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    }
  }
  const std::string journal = place->directory + "/" + journal_name(place->base);
  const std::string staging = place->directory + "/" + staging_name(place->base);
  if (::lstat(journal.c_str(), &st) != 0 && ::lstat(staging.c_str(), &st) != 0) return;
  const FileLock lock(place->target, false);
  if (!lock.held()) return;  // a live writer is committing it, or the file is gone
  recover_commit(*place);
}

}  // namespace vornelle
