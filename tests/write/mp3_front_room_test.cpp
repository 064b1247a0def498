// MP3 edits that keep room at the front as an empty ID3v2 tag after the first: a tag grown on a
// file system that shares extents takes the bytes that round the growth up to whole blocks in
// such a tag, and a later edit that TagLib saves by absorbing that room puts it back, so that
// the audio stays where it is. Every reader must find in such a file exactly what it finds in
// the same edits made without the room (on a file system that cannot share extents).

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <taglib/mpegfile.h>
#include <taglib/tag.h>

#include "extract/extract_metadata.h"
#include "lib/json_text.h"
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

ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

long id3v2_length_at(const std::string& bytes, size_t at) {
  if (bytes.size() < at + 10 || bytes.compare(at, 3, "ID3") != 0) return 0;
  long size = 0;
  for (size_t i = at + 6; i < at + 10; ++i) size = (size << 7) | (static_cast<uint8_t>(bytes[i]) & 0x7F);
  return 10 + size;
}

// The length of the empty tag right after the first ID3v2 tag, 0 when a frame follows it.
long room_after_first_tag(const fs::path& path) {
  const std::string bytes = read_file(path);
  const long first = id3v2_length_at(bytes, 0);
  return first > 0 ? id3v2_length_at(bytes, static_cast<size_t>(first)) : -1;
}

// An empty ID3v2 tag of `length` bytes (header included) of the version of the first tag.
std::string empty_tag(char version, long length) {
  std::string tag = std::string("ID3", 3) + version + std::string(2, '\0');
  const long body = length - 10;
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((body >> shift) & 0x7F);
  return tag + std::string(static_cast<size_t>(body), '\0');
}

void insert_room(const fs::path& path, long length) {
  std::string bytes = read_file(path);
  const long first = id3v2_length_at(bytes, 0);
  ASSERT_GT(first, 0);
  bytes.insert(static_cast<size_t>(first), empty_tag(bytes[3], length));
  write_file(path, bytes);
}

// What every reader finds: TagLib, mutagen (tags and length), ffprobe (duration, start time,
// tags), the decoded audio, and extract_metadata's record.
struct Readings {
  std::string taglib;
  Json mutagen;
  std::string mutagen_length;
  std::string ffprobe;
  std::string audio;
  std::string record;
};

Readings read_all(const fs::path& path) {
  Readings r;
  {
    TagLib::MPEG::File file(path.c_str());
    if (file.isValid() && file.audioProperties() != nullptr) {
      const TagLib::Tag& tag = *file.tag();
      r.taglib = tag.title().to8Bit(true) + "|" + tag.artist().to8Bit(true) + "|" + tag.album().to8Bit(true) + "|" +
                 std::to_string(file.audioProperties()->lengthInMilliseconds()) + "|" +
                 std::to_string(file.audioProperties()->bitrate());
    }
  }
  r.mutagen = read_tags(path, "id3v2");
  const std::string length_script = "import sys, mutagen.mp3; print(mutagen.mp3.MP3(sys.argv[1]).info.length)";
  r.mutagen_length = run_command(debian_python() + " -c " + shell_quote(length_script) + " " +
                                 shell_quote(path.string()) + " 2>&1");
  r.ffprobe = run_command("ffprobe -v error -show_entries format=duration,start_time:format_tags:stream=codec_name,"
                          "sample_rate,channels,bit_rate -of json " +
                          shell_quote(path.string()) + " 2>&1");
  r.audio = audio_md5(path);
  const MethodResult record = extract_metadata(Json{{"file_path", path.string()}, {"extract_cover", false}});
  r.record = record.ok() ? write_json(record.value()) : "error: " + record.error();
  return r;
}

void expect_same_readings(const Readings& got, const Readings& want, const std::string& step) {
  EXPECT_FALSE(want.taglib.empty()) << step;
  EXPECT_NE(want.ffprobe.find("\"start_time\""), std::string::npos) << step << want.ffprobe;
  EXPECT_NE(want.record.find("\"duration\""), std::string::npos) << step << want.record;
  EXPECT_GT(std::atof(want.mutagen_length.c_str()), 29.0) << step << want.mutagen_length;
  EXPECT_EQ(got.taglib, want.taglib) << step;
  EXPECT_EQ(got.mutagen, want.mutagen) << step;
  EXPECT_EQ(got.mutagen_length, want.mutagen_length) << step;
  EXPECT_EQ(got.ffprobe, want.ffprobe) << step;
  EXPECT_EQ(got.audio, want.audio) << step;
  EXPECT_EQ(got.record, want.record) << step;
}

// Encodes 30 s of a tone as `path` with the given encoder arguments, with a cover if asked.
void encode(const fs::path& path, const std::string& args, bool cover) {
  int status = 0;
  const fs::path audio = path.parent_path() / "encoded.mp3";
  std::string output = run_command("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=30 " + args +
                                       " -metadata title=Before -metadata artist=Someone " +
                                       shell_quote(audio.string()) + " 2>&1",
                                   &status);
  ASSERT_EQ(status, 0) << output;
  if (!cover) {
    fs::rename(audio, path);
    return;
  }
  const fs::path jpeg = path.parent_path() / "cover.jpg";
  const std::string id3v2_version = args.substr(args.find("-id3v2"));
  output = run_command("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x320 -frames:v 1 " +
                           shell_quote(jpeg.string()) + " && ffmpeg -nostdin -v error -y -i " +
                           shell_quote(audio.string()) + " -i " + shell_quote(jpeg.string()) +
                           " -map 0:a -map 1 -c copy " + id3v2_version + " -metadata:s:v comment='Cover (front)' " +
                           shell_quote(path.string()) + " 2>&1",
                       &status);
  ASSERT_EQ(status, 0) << output;
  fs::remove(audio);
  fs::remove(jpeg);
}

struct RoomCase {
  const char* name;
  const char* mkfs;
  const char* encoder;  // ffmpeg arguments: codec, rate, ID3v2 version
  bool cover;
};

void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.name; }

class Mp3FrontRoom : public testing::TestWithParam<RoomCase> {};

// The same edits on a shared-extent file system and on the test's own: a grown tag, a small
// edit after it, then many edits that shrink, grow within the room and grow past it.
TEST_P(Mp3FrontRoom, EditsOverSharedExtentsReadLikeTheSameEditsWithoutRoom) {
  const RoomCase& c = GetParam();
  TempDir dir;
  const MountedImage image(dir.path(), c.mkfs);
  if (!image.why_not().empty()) GTEST_SKIP() << image.why_not();
  const fs::path source = dir / "source.mp3";
  encode(source, c.encoder, c.cover);
  if (HasFatalFailure()) return;
  const std::string source_audio = audio_md5(source);
  ASSERT_FALSE(source_audio.empty());
  const fs::path shared = image.path() / "book.mp3";
  const fs::path plain = dir / "book.mp3";  // a file system that cannot share extents
  fs::copy_file(source, shared);
  fs::copy_file(source, plain);
  const long block = block_size_of(image.path());
  ASSERT_GT(block, 0);

  auto edit_both = [&](const Json& params) {
    Json on_shared = params;
    on_shared["file_path"] = shared.string();
    Json on_plain = params;
    on_plain["file_path"] = plain.string();
    const MethodResult shared_result = run_write(on_shared).result;
    const MethodResult plain_result = run_write(on_plain).result;
    EXPECT_TRUE(shared_result.ok()) << (shared_result.ok() ? "" : shared_result.error());
    EXPECT_TRUE(plain_result.ok()) << (plain_result.ok() ? "" : plain_result.error());
  };

  // A tag far larger than its padding: the audio moves by whole blocks and keeps its blocks.
  const long old_size = static_cast<long>(fs::file_size(shared));
  const std::optional<uint64_t> old_last_byte = physical_address(shared, static_cast<uint64_t>(old_size - 1));
  ASSERT_TRUE(old_last_byte);
  edit_both(Json{{"title", std::string(3000, 't')}, {"artist", "Someone else"}});
  const long grown_size = static_cast<long>(fs::file_size(shared));
  EXPECT_EQ((grown_size - old_size) % block, 0) << "grew by " << grown_size - old_size;
  EXPECT_EQ(physical_address(shared, static_cast<uint64_t>(grown_size - 1)), old_last_byte);
  EXPECT_GE(room_after_first_tag(shared), 10);
  EXPECT_EQ(room_after_first_tag(plain), 0);
  Readings want = read_all(plain);
  EXPECT_EQ(want.audio, source_audio);
  expect_same_readings(read_all(shared), want, "grown");

  // A small edit after it fits the room: written in place, nothing moves.
  const ino_t inode = inode_of(shared);
  edit_both(Json{{"title", std::string(2990, 't')}, {"album", "Album"}});
  EXPECT_EQ(inode_of(shared), inode) << "the small edit replaced the file";
  EXPECT_EQ(static_cast<long>(fs::file_size(shared)), grown_size);
  EXPECT_EQ(physical_address(shared, static_cast<uint64_t>(grown_size - 1)), old_last_byte);
  expect_same_readings(read_all(shared), read_all(plain), "small edit");

  const std::vector<Json> edits = {
      Json{{"title", "Short"}},
      Json{{"title", std::string(2500, 'u')}, {"genre", "Audiobook"}},
      Json{{"title", std::string(9000, 'v')}},  // past the room: grows by whole blocks again
      Json{{"description", std::string(700, 'd')}},
      Json{{"title", "x"}, {"description", ""}},
      Json{{"artist", std::string(4100, 'a')}},
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    edit_both(edits[i]);
    const std::string step = "edit " + std::to_string(i) + " " + edits[i].dump().substr(0, 40);
    EXPECT_EQ((static_cast<long>(fs::file_size(shared)) - old_size) % block, 0) << step;
    EXPECT_EQ(physical_address(shared, fs::file_size(shared) - 1), old_last_byte) << step;
    want = read_all(plain);
    EXPECT_EQ(want.audio, source_audio) << step;
    expect_same_readings(read_all(shared), want, step);
  }

  // A title that leaves 5 bytes of the room, too few for an empty tag: the tag grows by a block.
  const long room = room_after_first_tag(shared);
  ASSERT_GE(room, 10);
  const long size = static_cast<long>(fs::file_size(shared));
  edit_both(Json{{"title", "x" + std::string(static_cast<size_t>(room - 5), 'y')}});
  EXPECT_EQ(static_cast<long>(fs::file_size(shared)), size + block);
  EXPECT_EQ(room_after_first_tag(shared), block + 5);
  EXPECT_EQ(physical_address(shared, fs::file_size(shared) - 1), old_last_byte);
  expect_same_readings(read_all(shared), read_all(plain), "a shrink by 5 bytes");
  for (const auto& entry : fs::directory_iterator(image.path())) EXPECT_EQ(entry.path(), shared) << "left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Files, Mp3FrontRoom,
    testing::Values(
        RoomCase{"xfs_cbr_info_v24", "mkfs.xfs -q -f -m reflink=1", "-c:a libmp3lame -b:a 64k -id3v2_version 4", false},
        RoomCase{"xfs_vbr_xing_v23_cover", "mkfs.xfs -q -f -m reflink=1", "-c:a libmp3lame -q:a 4 -id3v2_version 3",
                 true},
        RoomCase{"btrfs_vbr_xing_v23", "mkfs.btrfs -q -f", "-c:a libmp3lame -q:a 4 -id3v2_version 3", false},
        RoomCase{"btrfs_cbr_info_v24_cover", "mkfs.btrfs -q -f", "-c:a libmp3lame -b:a 64k -id3v2_version 4", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct CarriedCase {
  const char* name;
  long room;          // the empty tag another program left after the first, 0 for none
  const char* title;  // replaces "Before": each character more grows the tag by a byte
  bool kept;          // whether the room stays and the edit is made in place
};

void PrintTo(const CarriedCase& c, std::ostream* os) { *os << c.name; }

class Mp3CarriedRoom : public testing::TestWithParam<CarriedCase> {};

// On any file system: room that a file carries is put back when TagLib's save drops it, so
// the edit is made in place; a file without such room is written as TagLib alone writes it.
TEST_P(Mp3CarriedRoom, IsPutBackOnlyWhereTheFileHeldIt) {
  const CarriedCase& c = GetParam();
  TempDir dir;
  const std::string type = run_command("stat -f -c %T " + shell_quote(dir.path().string()));
  if (type.find("xfs") != std::string::npos || type.find("btrfs") != std::string::npos) {
    GTEST_SKIP() << "the temporary directory lies on a file system that shares extents";
  }
  const fs::path with_room = dir / "room.mp3";
  encode(with_room, "-c:a libmp3lame -b:a 64k -id3v2_version 4", false);
  if (HasFatalFailure()) return;
  // A first save gives the tag TagLib's padding, so that the title alone sets the growth.
  ASSERT_TRUE(run_write(Json{{"file_path", with_room.string()}, {"title", "Before"}}).result.ok());
  const fs::path without = dir / "plain.mp3";
  fs::copy_file(with_room, without);
  if (c.room > 0) insert_room(with_room, c.room);
  if (HasFatalFailure()) return;
  const long size = static_cast<long>(fs::file_size(with_room));
  const ino_t inode = inode_of(with_room);

  ASSERT_TRUE(run_write(Json{{"file_path", with_room.string()}, {"title", c.title}}).result.ok());
  ASSERT_TRUE(run_write(Json{{"file_path", without.string()}, {"title", c.title}}).result.ok());
  const long growth = static_cast<long>(std::string(c.title).size()) - 6;
  if (c.kept) {
    EXPECT_EQ(static_cast<long>(fs::file_size(with_room)), size);
    EXPECT_EQ(inode_of(with_room), inode) << "the file was replaced";
    EXPECT_EQ(room_after_first_tag(with_room), c.room - growth);
  } else {
    EXPECT_EQ(static_cast<long>(fs::file_size(with_room)), size - c.room + growth);
    EXPECT_EQ(room_after_first_tag(with_room), 0);
    EXPECT_TRUE(read_file(with_room) == read_file(without)) << "the file differs from the one that had no room";
  }
  expect_same_readings(read_all(with_room), read_all(without), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, Mp3CarriedRoom,
    testing::Values(
        CarriedCase{"room_put_back", 3000, "A title", true},
        CarriedCase{"smallest_room_put_back", 18, "Beforexxxxxxxx", true},
        // The tag grows past the room: it cannot stay.
        CarriedCase{"tag_grown_past_the_room", 50,
                    "A title much longer than the room of fifty bytes that the file carries after its first tag",
                    false},
        // Less than an empty tag's header would be left: the bytes go.
        CarriedCase{"too_little_left_for_a_header", 14, "Beforexxxxxxx", false},
        // Without room, a tag that shrinks gives its bytes back.
        CarriedCase{"no_room_shrinks", 0, "B", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
