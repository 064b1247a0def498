// A tag grown at the front on file systems that share extents (XFS with reflink, btrfs): the
// new file keeps the original's audio blocks and only the front is written, yet every reader
// finds what the full copy made on a file system that cannot share extents gives it.

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "support/mounted_image.h"
#include "support/test_support.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

long block_size_of(const fs::path& dir) {
  struct statvfs vfs;
  return ::statvfs(dir.c_str(), &vfs) == 0 ? static_cast<long>(vfs.f_bsize) : 0;
}

std::string ffprobe_readings(const fs::path& path) {
  return run_command("ffprobe -v error -show_entries format=duration:format_tags:stream=codec_name,sample_rate,"
                     "channels,duration_ts,nb_frames -of json " +
                     shell_quote(path.string()) + " 2>&1");
}

// The audio packets as FFmpeg finds them through the container's index, not decoded.
std::string packets_md5(const fs::path& path) {
  return run_command("ffmpeg -nostdin -v error -i " + shell_quote(path.string()) +
                     " -map 0:a -c copy -f md5 - 2>/dev/null");
}

std::string taglib_readings(const fs::path& path) {
  const TagLib::FileRef file(path.c_str());
  if (file.isNull() || !file.tag() || !file.audioProperties()) return "unreadable";
  return file.tag()->title().to8Bit(true) + "|" + file.tag()->artist().to8Bit(true) + "|" +
         std::to_string(file.audioProperties()->lengthInMilliseconds()) + "|" +
         std::to_string(file.audioProperties()->sampleRate());
}

struct SharedCase {
  const char* name;
  const char* mkfs;
  const char* extension;
  const char* ffmpeg_args;  // how the source is encoded
  const char* mutagen_kind;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedExtentCommit : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedExtentCommit, FrontGrowthKeepsTheAudioBlocksAndReadsLikeTheFullCopy) {
  const SharedCase& c = GetParam();
  TempDir dir;
  const MountedImage image(dir.path(), c.mkfs);
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();

  const fs::path source = dir / (std::string("source.") + c.extension);
  int status = 0;
  const std::string encoded =
      run_command("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:duration=30 " + std::string(c.ffmpeg_args) +
                      " -metadata title=Before -metadata artist=Someone " + shell_quote(source.string()) + " 2>&1",
                  &status);
  ASSERT_EQ(status, 0) << encoded;
  const fs::path shared = image.path() / (std::string("book.") + c.extension);
  const fs::path copied = dir / (std::string("book.") + c.extension);  // a file system that cannot share extents
  fs::copy_file(source, shared);
  fs::copy_file(source, copied);
  const long old_size = static_cast<long>(fs::file_size(shared));
  const std::optional<uint64_t> old_last_byte = physical_address(shared, static_cast<uint64_t>(old_size - 1));
  ASSERT_TRUE(old_last_byte);

  // Far more than any padding the source holds, so the audio must move.
  const Json params{{"title", std::string(20000, 't')}, {"artist", "Someone else"}};
  Json on_shared = params;
  on_shared["file_path"] = shared.string();
  Json on_copied = params;
  on_copied["file_path"] = copied.string();
  ASSERT_TRUE(run_write(on_shared).result.ok());
  ASSERT_TRUE(run_write(on_copied).result.ok());

  // The audio still sits on the original's blocks, moved by whole blocks.
  const long new_size = static_cast<long>(fs::file_size(shared));
  const long block = block_size_of(image.path());
  ASSERT_GT(block, 0);
  EXPECT_GT(new_size, old_size);
  EXPECT_EQ((new_size - old_size) % block, 0) << "grew by " << new_size - old_size;
  EXPECT_EQ(physical_address(shared, static_cast<uint64_t>(new_size - 1)), old_last_byte);
  EXPECT_EQ(fs::file_size(image.path() / (std::string("book.") + c.extension)), static_cast<uintmax_t>(new_size));
  for (const auto& entry : fs::directory_iterator(image.path())) {
    EXPECT_EQ(entry.path(), shared) << "left behind";
  }

  // The layout differs from the copy's by the padding alone.
  EXPECT_EQ(taglib_readings(shared), taglib_readings(copied));
  EXPECT_EQ(taglib_readings(shared).substr(0, 20000), std::string(20000, 't'));
  EXPECT_EQ(read_tags(shared, c.mutagen_kind), read_tags(copied, c.mutagen_kind));
  EXPECT_EQ(ffprobe_readings(shared), ffprobe_readings(copied));
  EXPECT_EQ(packets_md5(shared), packets_md5(source));
  EXPECT_EQ(audio_md5(shared), audio_md5(source));
  EXPECT_FALSE(audio_md5(shared).empty());
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, SharedExtentCommit,
    testing::Values(
        SharedCase{"xfs_m4b_moov_first", "mkfs.xfs -q -f -m reflink=1", "m4b", "-c:a aac -b:a 64k -movflags +faststart",
                   "mp4"},
        SharedCase{"xfs_flac", "mkfs.xfs -q -f -m reflink=1", "flac", "-c:a flac", "vorbis"},
        SharedCase{"btrfs_m4b_moov_first", "mkfs.btrfs -q -f", "m4b", "-c:a aac -b:a 64k -movflags +faststart", "mp4"},
        SharedCase{"btrfs_flac", "mkfs.btrfs -q -f", "flac", "-c:a flac", "vorbis"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
