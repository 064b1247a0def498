// Commits over shared extents: whatever mix of kept, moved and new bytes the front holds, the
// renamed file holds exactly the staged content, and the bytes behind the front keep their
// blocks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/mounted_image.h"
#include "support/test_support.h"
#include "tags/fd_stream.h"
#include "tags/transaction_stream.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

constexpr long kBlock = 4096;

TagLib::ByteVector bytes(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned int>(s.size())); }

std::string random_bytes(std::mt19937& random, size_t size) {
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

struct CloneCase {
  const char* name;
  const char* mkfs;
};

void PrintTo(const CloneCase& c, std::ostream* os) { *os << c.name; }

class TransactionStreamClone : public testing::TestWithParam<CloneCase> {};

// Random front edits whose growth totals whole blocks (so no container padding is needed),
// and overwrites further in, which leave moved original bytes between new ones.
TEST_P(TransactionStreamClone, CommitsExactlyTheStagedContentOverSharedExtents) {
  TempDir dir;
  const MountedImage image(dir.path(), GetParam().mkfs);
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  std::mt19937 random(777);
  for (int round = 0; round < 12; ++round) {
    const fs::path path = image.path() / "f.bin";
    std::string model = random_bytes(random, static_cast<size_t>(200000 + round * 1531));
    write_file(path, model);
    const long old_size = static_cast<long>(model.size());
    const std::optional<uint64_t> old_last_byte = physical_address(path, static_cast<uint64_t>(old_size - 1));
    ASSERT_TRUE(old_last_byte);
    {
      FdStream original(path.string());
      TransactionStream stream(original);
      const long growth = kBlock * (1 + round % 3);
      long grown = 0;
      // Removals and insertions in the first 40 KB that add up to `growth`.
      for (int step = 0; grown != growth; ++step) {
        const long at = std::uniform_int_distribution<long>(0, 40000)(random);
        long count = std::uniform_int_distribution<long>(1, 3000)(random);
        if (step >= 5 || grown + count > growth) count = growth - grown;
        const long replaced = count > 0 ? std::uniform_int_distribution<long>(0, std::min(count, 500L))(random) : 0;
        const std::string data = random_bytes(random, static_cast<size_t>(count + replaced));
        stream.insert(bytes(data), static_cast<unsigned long>(at), static_cast<unsigned long>(replaced));
        model.replace(static_cast<size_t>(at), static_cast<size_t>(replaced), data);
        grown += count;
      }
      if (round % 2 == 1) {  // an overwrite further in: the bytes before it moved, are not new
        const long at = 60000 + round * 1000;
        const std::string data = random_bytes(random, 100);
        stream.seek(at);
        stream.writeBlock(bytes(data));
        model.replace(static_cast<size_t>(at), data.size(), data);
      }
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      stream.prepare_shared_extents(path.string(), st, FrontPadding::Flac);
      EXPECT_TRUE(stream.shares_extents()) << "round " << round;
      EXPECT_EQ(stream.length(), static_cast<long>(model.size()));  // no padding was needed
      ASSERT_EQ(stream.commit(fd, path.string(), st), 0);
      ::close(fd);
    }
    ASSERT_EQ(read_file(path), model) << "round " << round;
    EXPECT_EQ(physical_address(path, model.size() - 1), old_last_byte) << "round " << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(image.path()), fs::directory_iterator()), 1);
  }
}

// Where extents cannot be shared, nothing is readied and the content stays as staged.
TEST(TransactionStreamClone, ReadiesNothingWhereExtentsCannotBeShared) {
  TempDir dir;
  const fs::path path = dir / "f.bin";
  const std::string content(100000, 'a');
  write_file(path, content);
  FdStream original(path.string());
  TransactionStream stream(original);
  stream.insert(bytes(std::string(kBlock, 'b')), 10, 0);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string type = run_command("stat -f -c %T " + shell_quote(dir.path().string()));
  if (type.find("xfs") != std::string::npos || type.find("btrfs") != std::string::npos) {
    GTEST_SKIP() << "the temporary directory lies on a file system that shares extents";
  }
  stream.prepare_shared_extents(path.string(), st, FrontPadding::Flac);
  EXPECT_FALSE(stream.shares_extents());
  EXPECT_EQ(stream.length(), static_cast<long>(content.size()) + kBlock);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, TransactionStreamClone,
                         testing::Values(CloneCase{"xfs", "mkfs.xfs -q -f -m reflink=1"},
                                         CloneCase{"btrfs", "mkfs.btrfs -q -f"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
