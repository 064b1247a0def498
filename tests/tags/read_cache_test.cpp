#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <taglib/tbytevector.h>

#include "support/hostile_files.h"
#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A comment header holding a title and a front cover of `picture_size` bytes, the way
// taggers store one in Ogg: a FLAC picture block, base64-encoded.
std::string comment_with_picture(const std::string& prefix, size_t picture_size) {
  std::string block;
  put_be32(block, 3);
  const std::string mime = "image/jpeg";
  put_be32(block, static_cast<uint32_t>(mime.size()));
  block += mime;
  put_be32(block, 0);
  for (const uint32_t v : {1000u, 1000u, 24u, 0u}) put_be32(block, v);
  put_be32(block, static_cast<uint32_t>(picture_size));
  for (size_t i = 0; i < picture_size; ++i) block.push_back(static_cast<char>(i * 7919 >> 3));
  const TagLib::ByteVector encoded =
      TagLib::ByteVector(block.data(), static_cast<unsigned int>(block.size())).toBase64();
  const std::string fields[] = {"TITLE=t", "METADATA_BLOCK_PICTURE=" + std::string(encoded.data(), encoded.size())};
  std::string out = prefix;
  put_le32(out, 3);
  out += "enc";
  put_le32(out, 2);
  for (const std::string& field : fields) {
    put_le32(out, static_cast<uint32_t>(field.size()));
    out += field;
  }
  return out;
}

// The minor page faults of the children waited for so far.
long children_minor_faults() {
  struct rusage usage {};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_minflt;
}

struct HeapCase {
  const char* name;
  const char* base;  // the fixture whose pages are reused
  const char* extension;
  std::string prefix;
  std::string suffix;
};

void PrintTo(const HeapCase& c, std::ostream* os) { *os << c.name; }

class ReadCacheHeap : public testing::TestWithParam<HeapCase> {};

// A file's cache is freed after it. When its buffers and TagLib's copies of a picture together
// were more than a fresh process's malloc keeps, every file handed the heap back to the kernel
// and faulted it in again: a one-thread scan of Ogg files with a 300 KB picture ran at half
// speed. A scan of many files must fault about as often as a scan of few.
TEST_P(ReadCacheHeap, AScanFindsTheHeapStillThereFileAfterFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator, not malloc's, serves a sanitized build";
#endif
  const HeapCase& c = GetParam();
  test::TempDir dir;
  const fs::path audio = dir / (std::string("a.") + c.extension);
  test::write_file(audio, test::ogg_with_comment(c.base, comment_with_picture(c.prefix, 300 * 1024) + c.suffix));
  const std::string scan =
      test::shell_quote((fs::path(VORNELLE_INVOKE_PATH).parent_path() / "vornelle-scan").string());
  auto faults_scanning = [&](int files) {
    const fs::path library = dir / ("library" + std::to_string(files));
    for (int i = 0; i < files; ++i) {
      fs::create_directories(library / std::to_string(i));
      fs::create_symlink(audio, library / std::to_string(i) / audio.filename());
    }
    const long before = children_minor_faults();
    int status = -1;
    test::run_command(scan + " --jobs 1 --no-ffprobe --no-cover --quiet " + test::shell_quote(library.string()) +
                          " >/dev/null 2>&1",
                      &status);
    EXPECT_EQ(status, 0);
    return children_minor_faults() - before;
  };
  const int few = 2, many = 22;
  const long few_faults = faults_scanning(few);
  const long many_faults = faults_scanning(many);
  const long per_file = (many_faults - few_faults) / (many - few);
  // The picture's text alone spans 100 pages, and a file's heap several times that.
  EXPECT_LT(per_file, 25) << "page faults per further file";
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadCacheHeap,
                         testing::Values(HeapCase{"opus", "guard_base.opus", "opus", "OpusTags", ""},
                                         HeapCase{"vorbis", "guard_base.ogg", "ogg", "\x03vorbis", "\x01"}),
                         [](const testing::TestParamInfo<HeapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
