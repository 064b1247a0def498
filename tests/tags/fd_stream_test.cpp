#include "tags/fd_stream.h"

#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

std::string as_string(const TagLib::ByteVector& bytes) { return std::string(bytes.data(), bytes.size()); }

// Small reads come from a window read ahead, large ones straight from the file; mixed in any
// order, near the end and across window edges, they give exactly the file's bytes.
TEST(FdStream, ReadsGiveTheFilesBytesWhateverTheirSizeAndOrder) {
  test::TempDir dir;
  std::string content(20000, '\0');
  std::mt19937 random(7);
  for (char& c : content) c = static_cast<char>(random());
  const auto path = dir.path() / "a.bin";
  test::write_file(path, content);
  FdStream stream(path.string());
  ASSERT_TRUE(stream.isOpen());
  for (int i = 0; i < 2000; ++i) {
    const long offset = static_cast<long>(random() % (content.size() + 10));
    const unsigned long length = random() % 4 == 0 ? random() % 9000 : random() % 300;
    const std::string expected = offset < static_cast<long>(content.size()) ? content.substr(offset, length) : "";
    ASSERT_EQ(as_string(stream.read_at(offset, length)), expected) << offset << "+" << length;
  }
  stream.seek(19990);
  EXPECT_EQ(as_string(stream.readBlock(8)), content.substr(19990, 8));
  EXPECT_EQ(as_string(stream.readBlock(8)), content.substr(19998));
  EXPECT_EQ(stream.error(), 0);
}

TEST(FdStream, AFileCutShortAfterOpeningIsAnError) {
  test::TempDir dir;
  const auto path = dir.path() / "a.bin";
  test::write_file(path, std::string(10000, 'x'));
  FdStream stream(path.string());
  ASSERT_EQ(as_string(stream.read_at(0, 8)), "xxxxxxxx");
  ASSERT_EQ(::truncate(path.c_str(), 6000), 0);
  EXPECT_EQ(as_string(stream.read_at(5990, 8)), "xxxxxxxx");  // still there
  EXPECT_EQ(stream.error(), EIO) << "the window ahead ran into the new end";
  EXPECT_EQ(stream.read_at(7000, 8).size(), 0u);
}

}  // namespace
}  // namespace vornelle
