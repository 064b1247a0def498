#include "tags/transaction_stream.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/window_stream.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

std::string text_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }
TagLib::ByteVector bytes(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned int>(s.size())); }

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Applies the same random edits to the stream and to a plain string; reads must agree at
// every step, and so must the committed file. Every other round the file has a second name,
// which keeps the commit in place whatever moved.
TEST(TransactionStream, RandomEditsReadBackLikeAPlainBufferAndCommitTheSame) {
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    const fs::path path = dir / "f.bin";
    std::string model = pattern(5000 + static_cast<size_t>(round) * 37);
    write_file(path, model);
    FdStream original(path.string());
    std::vector<std::unique_ptr<std::string>> lent;  // borrowed bytes live as long as the stream
    TransactionStream stream(original);
    for (int step = 0; step < 30; ++step) {
      const long size = static_cast<long>(model.size());
      const long at = std::uniform_int_distribution<long>(0, size)(random);
      const long count = std::uniform_int_distribution<long>(0, 300)(random);
      const std::string data(static_cast<size_t>(count), static_cast<char>('A' + step));
      switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: {  // overwrite, possibly past the end
          stream.seek(at);
          stream.writeBlock(bytes(data));
          model.replace(static_cast<size_t>(at), std::min<size_t>(data.size(), model.size() - static_cast<size_t>(at)), data);
          break;
        }
        case 1: {
          const long replaced = std::min(count / 2, size - at);
          stream.insert(bytes(data), static_cast<unsigned long>(at), static_cast<unsigned long>(replaced));
          model.replace(static_cast<size_t>(at), static_cast<size_t>(replaced), data);
          break;
        }
        case 4: {
          const long replaced = std::min(count / 3, size - at);
          lent.push_back(std::make_unique<std::string>(data));
          stream.insert_borrowed(at, replaced, lent.back()->data(), count);
          model.replace(static_cast<size_t>(at), static_cast<size_t>(replaced), data);
          break;
        }
        case 2: {
          stream.removeBlock(static_cast<unsigned long>(at), static_cast<unsigned long>(count));
          if (at < size) model.erase(static_cast<size_t>(at), static_cast<size_t>(count));
          break;
        }
        default: {
          const long length = std::max(0L, size - count);
          stream.truncate(length);
          model.resize(static_cast<size_t>(length));
        }
      }
      ASSERT_EQ(stream.length(), static_cast<long>(model.size()));
      const long from = std::uniform_int_distribution<long>(0, static_cast<long>(model.size()))(random);
      ASSERT_EQ(text_of(stream.read_at(from, 777)), model.substr(static_cast<size_t>(from), 777));
    }
    if (round % 2 == 1) fs::create_hard_link(path, dir / "other-name");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(stream.commit(fd, path.string(), st), 0);
    ::close(fd);
    ASSERT_EQ(read_file(path), model) << "round " << round;
    if (round % 2 == 1) ASSERT_EQ(read_file(dir / "other-name"), model) << "round " << round;
  }
}

TEST(TransactionStream, OverwritesInPlaceWhenNothingMoves) {
  TempDir dir;
  const fs::path path = dir / "f.bin";
  write_file(path, pattern(4000));
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  FdStream original(path.string());
  TransactionStream stream(original);
  stream.insert(bytes("XYZ"), 100, 3);
  stream.seek(2000);
  stream.writeBlock(bytes("abc"));
  EXPECT_FALSE(stream.moves_bytes());
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(stream.commit(fd, path.string(), before), 0);
  ::close(fd);
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  std::string expected = pattern(4000);
  expected.replace(100, 3, "XYZ");
  expected.replace(2000, 3, "abc");
  EXPECT_EQ(read_file(path), expected);
}

// A tag rendered anew over the same bytes but for one field: the commit writes only the bytes
// that differ. A file size limit below the unchanged bytes proves that they are not written.
TEST(TransactionStream, InPlaceCommitWritesOnlyTheBytesThatDiffer) {
  TempDir dir;
  const fs::path path = dir / "f.bin";
  const std::string original = pattern(8000);
  write_file(path, original);
  std::string expected = original;
  expected.replace(100, 3, "NEW");
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    FdStream file(path.string());
    TransactionStream stream(file);
    stream.insert(bytes(expected.substr(50, 7000)), 50, 7000);  // the whole "tag", rewritten
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (::fstat(fd, &st) != 0) ::_exit(3);
    ::_exit(stream.commit(fd, path.string(), st) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the commit wrote unchanged bytes";
  EXPECT_TRUE(read_file(path) == expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WindowStream, HidesHeadAndTailAndKeepsThemWhenTheMiddleGrows) {
  TempDir dir;
  const fs::path path = dir / "f.bin";
  write_file(path, "HEAD" + pattern(100) + "TAIL");
  FdStream original(path.string());
  TransactionStream staged(original);
  WindowStream window(staged, 4, 4);
  EXPECT_EQ(window.length(), 100);
  EXPECT_EQ(text_of(window.readBlock(1000)), pattern(100));
  window.seek(98);
  window.writeBlock(bytes("0123"));  // runs past the window: pushes the tail out
  window.insert(bytes("++"), 0, 0);
  window.truncate(50);
  EXPECT_EQ(text_of(staged.read_at(0, 1000)), "HEAD++" + pattern(48) + "TAIL");
}

// Bytes handed to write calls by this process so far.
long long bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return -1;
}

// A tag near the end grows (its parents' size fields change far before it, the bytes after it
// shift): the commit journals and writes the differing runs and the appended bytes, not
// everything from the first size field on.
TEST(TransactionStream, GrownTailWritesOnlyTheDifferingRunsAndTheAppendedBytes) {
  TempDir dir;
  const fs::path path = dir / "f.bin";
  const std::string original = pattern(256 * 1024);
  write_file(path, original);
  std::string expected = original;
  FdStream file(path.string());
  TransactionStream stream(file);
  stream.seek(240 * 1024);
  stream.writeBlock(bytes("SIZE"));  // a parent's size field
  expected.replace(240 * 1024, 4, "SIZE");
  const std::string grown(600, 'G');
  const long tag_at = 256 * 1024 - 3000;
  stream.insert(bytes(grown + std::string(1000, 'T')), tag_at, 1000);  // the tag, grown and rewritten
  expected.replace(static_cast<size_t>(tag_at), 1000, grown + std::string(1000, 'T'));
  ASSERT_TRUE(stream.moves_bytes());
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  const long long before = bytes_written();
  ASSERT_EQ(stream.commit(fd, path.string(), st), 0);
  const long long written = bytes_written() - before;
  ::close(fd);
  EXPECT_TRUE(read_file(path) == expected);
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, file.opened_stat().st_ino) << "committed in place";
  // The journal saves the size field and the 3000 bytes from the tag to the old end; the file
  // gets those and the 600 appended. The 13 KiB between them were journalled and written too
  // before.
  EXPECT_GT(written, 2 * 3000);
  EXPECT_LT(written, 3 * 3600);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Bytes that differ every hundred bytes over a megabyte: the runs are joined into fewer, and
// the commit stays exact. A same-length rewrite with nothing changed writes nothing at all.
TEST(TransactionStream, ScatteredChangesCommitExactlyAndAnUnchangedRewriteWritesNothing) {
  TempDir dir;
  const fs::path path = dir / "f.bin";
  const std::string original = pattern(1 << 20);
  write_file(path, original);
  std::string expected = original;
  for (size_t at = 50; at < expected.size(); at += 100) expected[at] = 'Z';
  {
    FdStream file(path.string());
    TransactionStream stream(file);
    stream.insert(bytes(expected.substr(10, expected.size() - 20)), 10, expected.size() - 20);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(stream.commit(fd, path.string(), st), 0);
    ::close(fd);
    EXPECT_TRUE(read_file(path) == expected);
  }
  // Old times on the file and its directory: a write, or a journal made and removed, would
  // set them to now.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.path().c_str(), old_times, 0), 0);
  FdStream file(path.string());
  TransactionStream stream(file);
  stream.insert(bytes(expected.substr(0, 5000)), 0, 5000);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(stream.commit(fd, path.string(), st), 0);
  ::close(fd);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "the file was written";
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000) << "a journal was made beside it";
  EXPECT_TRUE(read_file(path) == expected);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vornelle::test
