// A failed save must leave the audio file exactly as it was, and a successful one must leave
// everything the call does not change in place.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "write/write_helpers.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

// Overwrites four existing bytes, most significant first, without growing the string, so `at + 4`
// must not pass its end. Writing 0x00FFFFFF at 14 puts 00 FF FF FF into bytes 14 to 17.
void put_u32_be(std::string& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}

// Total length of the ID3v2 tag at the start of `bytes`, its 10-byte header included. Without a
// tag the result is 0, so `substr(id3v2_size(b))` then yields the whole string. A string that
// starts with "ID3" must hold at least 10 bytes.
size_t id3v2_size(const std::string& bytes) {
  if (!bytes.starts_with("ID3")) return 0;
  size_t size = 0;
  // The size is stored with seven bits per byte, most significant first: 00 00 02 01 gives 2 * 128
  // + 1 = 257, and the function returns 267.
  for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[static_cast<size_t>(i)]) & 0x7F);
  return 10 + size;
}

// Offset of the first atom `name` at or after `from` (its size field), found by its name.
size_t atom_at(const std::string& bytes, const std::string& name, size_t from = 0) {
  // This is a plain byte search, not a walk through the atom tree, so it matches the name wherever
  // those four bytes first occur. Passing the parent's offset as `from` skips earlier matches.
  const size_t at = bytes.find(name, from);
  EXPECT_NE(at, std::string::npos) << name;
  // An atom begins with a 4-byte size followed by its name, so a name found at 40 means the atom
  // starts at 36.
  return at - 4;
}

// Builds an ID3v1 tag of exactly 128 bytes: 3 for "TAG", three text fields of 30, 4 for the year,
// 30 for the comment and 1 for the genre. The FLAC test below relies on that length when it cuts
// the tag off the end of the file.
std::string id3v1_tag() {
  std::string tag = "TAG";
  for (const char* field : {"Old v1 title", "v1 artist", "v1 album"}) {
    std::string text = field;
    text.resize(30, ' ');
    tag += text;
  }
  tag += "1999";
  tag += std::string(30, ' ');
  tag.push_back('\x0c');
  return tag;
}

// One way to make a save fail. `fixture` supplies the bytes, `file_name` gives the copy its
// extension, which may contradict the content on purpose, and `error` is the complete text the
// write must return.
struct FaultCase {
  const char* name;
  const char* fixture;
  const char* file_name;
  // Edits the fixture's bytes in memory before they are written out. It does nothing in the cases
  // where the wrong extension is the whole fault.
  std::function<void(std::string&)> damage;
  const char* error;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages instead of a dump of the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class WriteFault : public testing::TestWithParam<FaultCase> {};

// The damage is applied before the file is created, so `bytes` is both the input and the expected
// content after the failed write.
TEST_P(WriteFault, FailsAndLeavesTheFileByteIdentical) {
  const FaultCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / c.file_name;
  std::string bytes = read_file(fixture_dir() / c.fixture);
  c.damage(bytes);
  write_file(path, bytes);
  const WriteOutcome outcome =
      run_write(Json{{"file_path", path.string()}, {"title", std::string(3000, 't')}, {"artist", "A"}});
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), c.error);
  EXPECT_EQ(read_file(path), bytes);
  EXPECT_EQ(fs::directory_iterator(dir.path())->path(), path) << "a temporary file was left behind";
}

// The first case sets all 28 size bits, so the tag claims 268435455 bytes. In the "stco" case the
// entry count sits 12 bytes into the atom, after its size, its name and the version and flags
// word, 4 bytes each.
INSTANTIATE_TEST_SUITE_P(
    Damaged, WriteFault,
    testing::Values(
        FaultCase{"id3v2_larger_than_the_file", "w_tone.mp3", "a.mp3",
                  [](std::string& b) { b.replace(6, 4, "\x7f\x7f\x7f\x7f"); },
                  "Failed to read file (even without tags): The ID3v2 tag claims more bytes than the file holds"},
        FaultCase{"mp4_atom_larger_than_its_parent", "w_tone_faststart.m4a", "a.m4a",
                  [](std::string& b) {
                    const size_t moov = atom_at(b, "moov");
                    // Searching from `moov` finds a "udta" that follows the start of that atom
                    // rather than an earlier match in the file.
                    const size_t udta = atom_at(b, "udta", moov);
                    // Reads the big-endian size of `moov`. The casts to unsigned char keep bytes
                    // of 0x80 and above from being sign-extended into the other bits.
                    const uint32_t moov_size = static_cast<uint32_t>(
                        (static_cast<unsigned char>(b[moov]) << 24) | (static_cast<unsigned char>(b[moov + 1]) << 16) |
                        (static_cast<unsigned char>(b[moov + 2]) << 8) | static_cast<unsigned char>(b[moov + 3]));
                    // Makes `udta` end 64 bytes past the end of `moov`. With moov at 32, 1000
                    // bytes long, and udta at 900, the new size is 32 + 1000 - 900 + 64 = 196, so
                    // udta ends at 1096 while its parent ends at 1032.
                    put_u32_be(b, udta, static_cast<uint32_t>(moov + moov_size - udta + 64));
                  },
                  "Failed to read file (even without tags): An MP4 atom claims more bytes than its parent holds"},
        FaultCase{"mp4_sample_table_count_too_large", "w_tone.m4a", "a.m4a",
                  [](std::string& b) { put_u32_be(b, atom_at(b, "stco") + 12, 0xFFFFFFFF); },
                  "Failed to read file (even without tags): An MP4 sample offset table claims more entries than its "
                  "atom holds"},
        FaultCase{"chapters_nested_too_deep", "w_tone.mp3", "a.mp3",
                  [](std::string& b) {
                    // The innermost frame is a title with a 2-byte body: the encoding byte and
                    // "x". The explicit length 12 is needed because the literal contains null
                    // bytes, at which a plain conversion to std::string would stop.
                    std::string frames = std::string("TIT2\0\0\0\x02\0\0\0x", 12);
                    // Wraps the frames built so far in one more CHAP frame per pass, from the
                    // inside out. A pass adds 28 bytes: a 10-byte frame header, the 2-byte element
                    // ID and 16 bytes of times and offsets. After 40 passes the 12 bytes have
                    // become 1132.
                    for (int depth = 0; depth < 40; ++depth) {
                      const std::string body = std::string("c\0", 2) + std::string(16, '\0') + frames;
                      // The four spaces hold the place of the size field, which the next line
                      // overwrites; the two flag bytes are added after it.
                      std::string chap = "CHAP    ";
                      put_u32_be(chap, 4, static_cast<uint32_t>(body.size()));
                      frames = chap + std::string(2, '\0') + body;
                    }
                    std::string tag = std::string("ID3\x03\0\0", 6);
                    // Writes the tag size seven bits at a time, the reverse of id3v2_size. For
                    // 1132 bytes of frames the four bytes are 0, 0, 8 and 108, as 8 * 128 + 108 =
                    // 1132.
                    for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
                    // Puts the new tag in place of the fixture's own, so the audio follows it
                    // directly.
                    b = tag + frames + b.substr(id3v2_size(b));
                  },
                  "Failed to read file (even without tags): The ID3v2 chapter frames are nested too deeply"},
        FaultCase{"vorbis_named_opus", "w_tone.ogg", "a.opus", [](std::string&) {},
                  "Failed to read file (even without tags): The file's content is not Ogg Opus audio as its "
                  "extension says"},
        FaultCase{"flac_named_mp3", "w_tone.flac", "a.mp3", [](std::string&) {},
                  "Failed to read file (even without tags): The file's content is not MPEG audio as its extension "
                  "says"},
        FaultCase{"text_named_wav", "w_not_a_picture.txt", "a.wav", [](std::string&) {},
                  "Failed to read file (even without tags): The file's content is not WAV audio as its extension "
                  "says"},
        FaultCase{"wav_without_audio_chunks", "w_tone.wav", "a.wav",
                  [](std::string& b) {
                    // Keeps the 12-byte RIFF header and adds a single LIST chunk whose 4-byte
                    // content is "INFO", leaving neither a format nor a data chunk.
                    b = b.substr(0, 12) + std::string("LIST\x04\x00\x00\x00INFO", 12);
                    // The RIFF size field is little-endian and leaves out the first 8 bytes. The
                    // file is now 24 bytes long, so the value 16 fits in the lowest byte and the
                    // other three are cleared.
                    b[4] = static_cast<char>(b.size() - 8);
                    b[5] = b[6] = b[7] = '\0';
                  },
                  "Failed to save tags: The file's chunk list holds no audio"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// Runs write_metadata in a child process whose file size limit is `limit` bytes (with SIGXFSZ
// ignored, so writes fail with EFBIG) and returns the error text, or "" on success.
std::string write_with_file_size_limit(const fs::path& path, const std::string& title, rlim_t limit) {
  // The limit applies to a whole process, and lowering the hard limit cannot be undone without
  // privileges, so the setup runs in the child and leaves the test process able to write its other
  // files.
  return write_error_in_child(Json{{"file_path", path.string()}, {"title", title}}, [limit] {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write call
    // returns an error that the code under test can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    return ::setrlimit(RLIMIT_FSIZE, &rl) == 0;
  });
}

TEST(WriteFaultDiskFull, GrowingTagFailsWithTheSystemErrorAndChangesNothing) {
  for (const char* fixture : {"w_tone.mp3", "w_tone.flac", "w_tone.m4a"}) {
    // Both variants matter because a file with several links is rewritten in place, while one with
    // a single link is replaced by a renamed new file, as LinksAndModeStay checks. A failure must
    // leave the original intact on either path.
    for (const bool hard_linked : {false, true}) {
      TempDir dir;
      // Takes the extension from the fixture and drops its dot, so "w_tone.mp3" is copied to
      // "a.mp3".
      const fs::path path = copy_fixture(fixture, dir.path(), std::string("a.") + fs::path(fixture).extension().string().substr(1));
      if (hard_linked) fs::create_hard_link(path, dir / "link");
      const std::string before = read_file(path);
      const std::string error = write_with_file_size_limit(path, std::string(20000, 'x'), 4096);
      EXPECT_EQ(error, "Failed to save tags: File too large") << fixture << (hard_linked ? " hard-linked" : "");
      EXPECT_EQ(read_file(path), before) << fixture;
      // The directory may hold the file itself and, in the hard-linked variant, "link". A higher
      // count would mean that a temporary file was left behind.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), hard_linked ? 2 : 1);
    }
  }
}

TEST(WriteFaultReadOnly, ImmutableFileFailsAtTheSave) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  int status = 0;
  // Setting the immutable flag needs both privileges and support from the file system, so a
  // non-zero status skips the test instead of failing it.
  run_command("chattr +i " + shell_quote(path.string()) + " 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "chattr is not supported here";
  const std::string before = read_file(path);
  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"title", "New"}});
  // The flag must be cleared before the first ASSERT, which returns from the test on failure. An
  // immutable file cannot be deleted, so its directory could not be removed either.
  run_command("chattr -i " + shell_quote(path.string()));
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error(), "Failed to save tags: Operation not permitted");
  EXPECT_EQ(outcome.log.back(), "[vornelle] Failed to save tags: Operation not permitted");
  EXPECT_EQ(read_file(path), before);
}

TEST(WriteTaglessRetry, DamagedId3v2IsReplacedByATagOfJustThisCall) {
  TempDir dir;
  const fs::path path = dir / "a.mp3";
  std::string bytes = read_file(fixture_dir() / "w_tone.mp3");
  // The edit below depends on version 2.3, where a frame's size is a plain 32-bit big-endian
  // number.
  ASSERT_TRUE(bytes.starts_with("ID3\x03"));
  // The tag header takes bytes 0 to 9 and the first frame's identifier bytes 10 to 13, so that
  // frame's size field starts at 14.
  put_u32_be(bytes, 14, 0x00FFFFFF);  // the first frame runs far past the tag
  bytes += id3v1_tag();
  write_file(path, bytes);
  // The damage touched a frame's size, not the tag header, so the header still tells where the old
  // tag ends and the audio begins.
  const size_t old_tag = id3v2_size(bytes);

  const Json params = {{"file_path", path.string()}, {"title", "New"}};
  const WriteOutcome outcome = run_write(params);
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  // Compares the whole log in order, which pins the path taken: the read with tags fails, the read
  // without tags succeeds, and a new tag is created before the title is set.
  EXPECT_EQ(outcome.log, (std::vector<std::string>{
                             "[vornelle] Writing metadata to: " + path.string(),
                             "[vornelle] Params: {\"file_path\":\"" + path.string() + "\",\"title\":\"New\"}",
                             "[vornelle] Failed to read file tags with Relaxed mode: The ID3v2 tag is damaged: a "
                             "frame runs past its end or has an invalid identifier",
                             "[vornelle] Attempting to read without tags...",
                             "[vornelle] Successfully read file structure (tags ignored/cleared)",
                             "[vornelle] Creating new tag of type: Id3v2", "[vornelle] Setting title: New",
                             "[vornelle] Metadata saved successfully"}));
  const std::string after = read_file(path);
  // The old and new tags may differ in length, so the comparison starts behind each file's own
  // tag. It covers the audio and the ID3v1 tag appended above.
  EXPECT_EQ(after.substr(id3v2_size(after)), bytes.substr(old_tag)) << "audio or ID3v1 changed";
  const Json tags = read_tags(path, "id3v2");
  // The title is the sole key, so nothing from the damaged tag was carried over.
  EXPECT_EQ(tags["keys"], Json::array({"TIT2"}));
  EXPECT_EQ(tags["title"], "New");
}

// An ID3v2.3 frame of `body`, its size field saying `claimed` bytes (the body's by default).
std::string id3v23_frame(const std::string& id, const std::string& body, size_t claimed = 0) {
  // The six null bytes are the 4-byte size field, filled in on the next line, and two flag bytes.
  std::string frame = id + std::string(6, '\0') + body;
  // A `claimed` of 0 means the real body size, so a frame that states size 0 is made by passing an
  // empty body, as the TENC frames below do.
  put_u32_be(frame, 4, static_cast<uint32_t>(claimed ? claimed : body.size()));
  return frame;
}

// One damaged tag and the outcome expected when an album is written to it: either the write
// succeeds and the old values survive, or it fails and the file stays the same.
struct DamagedTagCase {
  const char* name;
  // The frames of the tag; the write sets the album.
  std::string (*frames)();
  bool written;  // false: the write fails and leaves the file alone
};

void PrintTo(const DamagedTagCase& c, std::ostream* os) { *os << c.name; }

// Four intact frames whose values the test looks for after a successful write. The lengths are
// explicit because the bodies contain null bytes. In the TXXX body "123" is a separate literal,
// since "\0123" would be read as the octal escape \012 followed by "3".
std::string readable_frames() {
  return id3v23_frame("TIT2", std::string("\0Old title", 10)) + id3v23_frame("TPE1", std::string("\0Old artist", 11)) +
         id3v23_frame("TXXX", std::string("\0ISBN\0" "123", 9)) +
         id3v23_frame("APIC", std::string("\0image/png\0\x03\0\x89PNG", 17));
}

class WriteDamagedTag : public testing::TestWithParam<DamagedTagCase> {};

// A write keeps every frame that parses; when TagLib would drop frames that extraction reads,
// it fails rather than save the tag without them.
TEST_P(WriteDamagedTag, NeverDropsWhatExtractionReads) {
  const DamagedTagCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / "a.mp3";
  const std::string audio = read_file(fixture_dir() / "w_tone.mp3");
  const std::string frames = c.frames();
  std::string tag = std::string("ID3\x03\0\0", 6);
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
  // The built tag replaces the fixture's own, so the frames under test are the only ones in the
  // file.
  const std::string bytes = tag + frames + audio.substr(id3v2_size(audio));
  write_file(path, bytes);

  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"album", "New album"}});
  // In the failing case the unchanged bytes are the whole requirement, so the checks on the tag's
  // content are skipped.
  if (!c.written) {
    ASSERT_FALSE(outcome.result.ok());
    EXPECT_EQ(read_file(path), bytes);
    return;
  }
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  const Json tags = read_tags(path, "id3v2");
  EXPECT_EQ(tags["album"], "New album");
  EXPECT_EQ(tags["title"], "Old title");
  EXPECT_EQ(tags["artist"], "Old artist");
  EXPECT_EQ(tags["pictures"].size(), 1u);
  EXPECT_NE(std::find(tags["keys"].begin(), tags["keys"].end(), "TXXX:ISBN"), tags["keys"].end()) << tags["keys"];
}

INSTANTIATE_TEST_SUITE_P(
    Frames, WriteDamagedTag,
    testing::Values(
        // The last frame's size reaches 8 bytes past the tag: TagLib keeps the others.
        DamagedTagCase{"last_frame_past_the_tag",
                       [] { return readable_frames() + id3v23_frame("TCOM", std::string("\0Composer", 9), 17); }, true},
        // A size-0 frame first: TagLib reads no frame at all, extraction reads past it.
        DamagedTagCase{"empty_first_frame", [] { return id3v23_frame("TENC", "") + readable_frames(); }, false}),
    [](const testing::TestParamInfo<DamagedTagCase>& info) { return std::string(info.param.name); });

// The same in a WAV file's ID3 chunk: TagLib would save the chunk without the frames after
// the size-0 one, which extraction reads.
TEST(WriteDamagedTag, WavChunkWithTextsTagLibLosesFails) {
  TempDir dir;
  const fs::path path = dir / "a.wav";
  std::string bytes = read_file(fixture_dir() / "w_tone.wav");
  const std::string frames = id3v23_frame("TENC", "") + readable_frames();
  std::string id3 = std::string("ID3\x03\0\0", 6);
  for (int shift : {21, 14, 7, 0}) id3.push_back(static_cast<char>((frames.size() >> shift) & 0x7F));
  id3 += frames;
  // RIFF chunks start at even offsets, so an odd-sized tag gets a null byte. It is added before
  // the size is taken and therefore counts as part of the chunk.
  if (id3.size() & 1) id3.push_back('\0');
  std::string chunk = "ID3 " + std::string(4, '\0') + id3;
  // RIFF sizes are little-endian, lowest byte first, so put_u32_be cannot be used here.
  for (int i = 0; i < 4; ++i) chunk[4 + static_cast<size_t>(i)] = static_cast<char>((id3.size() >> (8 * i)) & 0xFF);
  bytes += chunk;
  // The outer size must be set after the chunk is appended, or the chunk would lie outside the
  // range the header covers. For a file of 1000 bytes the value is 992, stored as E0 03 00 00.
  for (int i = 0; i < 4; ++i) bytes[4 + static_cast<size_t>(i)] = static_cast<char>(((bytes.size() - 8) >> (8 * i)) & 0xFF);
  write_file(path, bytes);

  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"album", "New album"}});
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(read_file(path), bytes);
}

// A partial download of a faststart book: the media data runs past the end of the file.
// TagLib saves it correctly (the media bytes move as a whole), so the write goes ahead.
TEST(WriteTruncatedMp4, MediaDataCutShortIsWritten) {
  TempDir dir;
  const fs::path path = dir / "a.m4b";
  const std::string full = read_file(fixture_dir() / "w_tone_faststart.m4a");
  // Guards the arithmetic below: 2000 bytes are cut off and the last 1000 of the remainder are
  // compared, so a shorter fixture would make the test meaningless.
  ASSERT_GT(full.size(), 4000u);
  // With `moov` in front, cutting the end of the file leaves the metadata complete and shortens
  // the media data.
  ASSERT_GT(atom_at(full, "mdat"), atom_at(full, "moov")) << "the fixture is not faststart";
  const std::string cut = full.substr(0, full.size() - 2000);
  write_file(path, cut);

  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"title", "Cut"}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(read_tags(path, "mp4")["title"], "Cut");
  const std::string after = read_file(path);
  // Compares from the end because the new title may change the size of `moov` and shift the media
  // data to another offset.
  EXPECT_EQ(after.substr(after.size() - 1000), cut.substr(cut.size() - 1000)) << "the media data changed";
}

// A download cut right after its ID3v2 tag, then extended with a hole (as a preallocating
// downloader leaves it): no frame follows the tag, and the save's read-back must not search
// the gigabytes of zeros for one, or the budget ends the save.
TEST(WriteTagOnlyMp3, SparseRestAfterTheTagIsWritten) {
  TempDir dir;
  const fs::path path = dir / "a.mp3";
  const std::string full = read_file(fixture_dir() / "w_tone.mp3");
  ASSERT_EQ(full.compare(0, 3, "ID3"), 0);
  // The same seven-bits-per-byte sum as in id3v2_size. Masking before the cast keeps a negative
  // char from setting higher bits.
  const size_t tag_size = 10 + ((static_cast<size_t>(full[6] & 0x7F) << 21) | (static_cast<size_t>(full[7] & 0x7F) << 14) |
                                (static_cast<size_t>(full[8] & 0x7F) << 7) | static_cast<size_t>(full[9] & 0x7F));
  write_file(path, full.substr(0, tag_size));
  // Extends the file to 3 GiB (3221225472 bytes). The added range reads as zeros and, on file
  // systems with sparse files, takes up no disk space.
  ASSERT_EQ(::truncate(path.c_str(), 3L << 30), 0);

  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"title", "Cut"}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_EQ(read_tags(path, "id3v2")["title"], "Cut");
}

// Adds frames that the write must leave alone, an ID3v1 tag (v1=2 creates one if there is none)
// and an APEv2 tag. The raw string passes \x01\x02 to Python as escapes, so the PRIV data is two
// bytes long.
constexpr const char* kMp3Extras = R"(
import sys
from mutagen.id3 import ID3, TXXX, PRIV, TRCK, CHAP, CTOC, CTOCFlags, COMM, APIC, TIT2
from mutagen.apev2 import APEv2
path = sys.argv[1]
tags = ID3(path)
tags.add(TXXX(encoding=3, desc="Custom", text=["keep me"]))
tags.add(PRIV(owner="com.example", data=b"\x01\x02"))
tags.add(TRCK(encoding=3, text=["7/9"]))
tags.add(CHAP(element_id="ch0", start_time=0, end_time=500, sub_frames=[TIT2(encoding=3, text=["Chapter 1"])]))
tags.add(CTOC(element_id="toc", flags=CTOCFlags.TOP_LEVEL | CTOCFlags.ORDERED, child_element_ids=["ch0"]))
tags.add(COMM(encoding=3, lang="eng", desc="iTunNORM", text=["0000"]))
tags.add(COMM(encoding=3, lang="eng", desc="", text=["old comment"]))
tags.add(APIC(encoding=0, mime="image/png", type=4, desc="back", data=b"backdata"))
tags.save(v2_version=3, v1=2)
ape = APEv2()
ape["Custom"] = "ape value"
ape.save(path)
)";

TEST(WritePreservation, Mp3KeepsOtherFramesAndOtherTagsByteIdentical) {
  TempDir dir;
  const fs::path path = copy_fixture("w_tone.mp3", dir.path(), "a.mp3");
  run_mutagen(kMp3Extras, path);
  const std::string before = read_file(path);
  // These two checks make sure the script really added both tags; otherwise the comparison after
  // the write would pass without proving that they survive.
  ASSERT_NE(before.find("APETAGEX"), std::string::npos);
  ASSERT_NE(before.find("TAGOld"), std::string::npos) << "no ID3v1 tag";
  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"title", "New"}, {"description", "D"}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  const std::string after = read_file(path);
  EXPECT_EQ(after.substr(id3v2_size(after)), before.substr(id3v2_size(before)))
      << "the audio, APE or ID3v1 tag changed";
  // The position after the last non-null byte is where the frames end. In a tag with 3000 bytes
  // after its header that must be 1976, which leaves 1024 null bytes. The check works because the
  // last frame does not itself end in a null byte.
  EXPECT_EQ(id3v2_size(after) - 10 - 1024, after.substr(10, id3v2_size(after) - 10).find_last_not_of('\0') + 1)
      << "not exactly 1024 bytes of padding";
  const Json tags = read_tags(path, "id3v2");
  EXPECT_EQ(tags["title"], "New");
  EXPECT_EQ(tags["comment"], "D");
  EXPECT_EQ(tags["artist"], "Someone");
  // The description took the place of the comment with an empty description, now under the
  // language XXX, while the iTunNORM comment stayed. The other added frames are still listed.
  EXPECT_EQ(tags["keys"], Json::array({"APIC:back", "CHAP:ch0", "COMM::XXX", "COMM:iTunNORM:eng", "CTOC:toc",
                                       "PRIV:com.example:\x01\x02", "TALB", "TIT2", "TPE1", "TRCK", "TSSE",
                                       "TXXX:Custom"}));
}

TEST(WritePreservation, FlacKeepsSurroundingId3TagsAndOtherPictures) {
  TempDir dir;
  const fs::path flac = copy_fixture("w_tone.flac", dir.path(), "plain.flac");
  run_mutagen(R"(
import sys
from mutagen.flac import FLAC, Picture
f = FLAC(sys.argv[1])
p = Picture(); p.type = 17; p.mime = "image/png"; p.data = b"fishdata"
f.add_picture(p)
f["TRACKNUMBER"] = "3"
f.save()
)",
              flac);
  const std::string mp3 = read_file(fixture_dir() / "w_tone.mp3");
  // Borrows a real ID3v2 tag from the MP3 fixture to put in front of the FLAC stream.
  const std::string head = mp3.substr(0, id3v2_size(mp3));
  const std::string tail = id3v1_tag();
  const fs::path path = dir / "a.flac";
  write_file(path, head + read_file(flac) + tail);
  // Taken before the write, because the metadata changes size and the audio can only be compared
  // by its content, not by its offset.
  const std::string audio = audio_md5(path);

  const WriteOutcome outcome =
      run_write(Json{{"file_path", path.string()}, {"title", std::string(9000, 'n')}, {"cover_path",
                                                                                        (fixture_dir() / "w_cover.jpg").string()}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  const std::string after = read_file(path);
  EXPECT_EQ(after.substr(0, head.size()), head);
  EXPECT_EQ(after.substr(after.size() - 128), tail);
  EXPECT_EQ(audio_md5(path), audio);
  const Json tags = read_tags(path, "vorbis");
  EXPECT_EQ(tags["title"], std::string(9000, 'n'));
  std::vector<int> types;
  for (const Json& p : tags["pictures"]) types.push_back(p["type"]);
  // The picture of type 17 added above stays first and the new front cover, type 3, comes after
  // it.
  EXPECT_EQ(types, (std::vector<int>{17, 3}));
  EXPECT_NE(std::find(tags["keys"].begin(), tags["keys"].end(), "tracknumber"), tags["keys"].end());
}

// Pictures a write does not touch reach the file as TagLib parsed them; the check after the save
// reads them cut to their first bytes, so only this shows that every byte of them stays.
struct PicturesCase {
  const char* name;
  const char* fixture;
  const char* file_name;
  const char* reader;
  const char* add_pictures;  // mutagen code adding a 200 KB front cover and a small back cover
  bool grows;  // the second title is longer than the room: the tag and the audio move
};

void PrintTo(const PicturesCase& c, std::ostream* os) { *os << c.name; }

class WritePicturePreservation : public testing::TestWithParam<PicturesCase> {};

// The fixed seed makes the 200000 bytes the same on every run, so a failure can be reproduced.
constexpr const char* kMp3Pictures = R"(
import random, sys
from mutagen.id3 import ID3, APIC
tags = ID3(sys.argv[1])
tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="front", data=random.Random(7).randbytes(200000)))
tags.add(APIC(encoding=0, mime="image/png", type=4, desc="back", data=b"backdata"))
tags.save(v2_version=3)
)";
constexpr const char* kFlacPictures = R"(
import random, sys
from mutagen.flac import FLAC, Picture
f = FLAC(sys.argv[1])
for kind, mime, data in ((3, "image/jpeg", random.Random(7).randbytes(200000)), (4, "image/png", b"backdata")):
    p = Picture(); p.type = kind; p.mime = mime; p.data = data
    f.add_picture(p)
f.save()
)";
constexpr const char* kMp4Pictures = R"(
import random, sys
from mutagen.mp4 import MP4, MP4Cover
f = MP4(sys.argv[1])
f["covr"] = [MP4Cover(random.Random(7).randbytes(200000), MP4Cover.FORMAT_JPEG), MP4Cover(b"backdata", MP4Cover.FORMAT_PNG)]
f.save()
)";

// A cover whose data atom has a type code TagLib does not read (mutagen does).
constexpr const char* kMp4OddCodePictures = R"(
import random, sys
from mutagen.mp4 import MP4, MP4Cover
f = MP4(sys.argv[1])
f["covr"] = [MP4Cover(random.Random(7).randbytes(200000), 0x42), MP4Cover(b"backdata", MP4Cover.FORMAT_PNG)]
f.save()
)";

TEST_P(WritePicturePreservation, TitleChangeKeepsEveryPictureByteForByte) {
  const PicturesCase& c = GetParam();
  TempDir dir;
  const fs::path path = copy_fixture(c.fixture, dir.path(), c.file_name);
  run_mutagen(c.add_pictures, path);
  // The first write makes the room that a title of the same length then fits.
  ASSERT_TRUE(run_write(Json{{"file_path", path.string()}, {"title", "Title one"}}).result.ok());
  // The baseline is read after the first write, so the final comparison covers the second write,
  // the one that either fits or grows.
  const Json pictures = read_tags(path, c.reader)["pictures"];
  ASSERT_EQ(pictures.size(), 2u);
  // The reader returns picture data as two hex digits per byte: (200000 + 8) * 2 = 400016. This
  // proves that the pictures are complete after the first write and that the reader does not
  // shorten them.
  ASSERT_EQ(pictures[0]["data"].get<std::string>().size() + pictures[1]["data"].get<std::string>().size(), 400016u);

  const std::string title = c.grows ? std::string(5000, 'g') : "Title two";
  const WriteOutcome outcome = run_write(Json{{"file_path", path.string()}, {"title", title}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  const Json tags = read_tags(path, c.reader);
  EXPECT_EQ(tags["title"], title);
  EXPECT_EQ(tags["pictures"], pictures);
}

// Every picture set runs twice, once with a title that fits the existing room and once with one
// that does not, because a patch in place and a move of the audio handle the picture bytes
// differently.
INSTANTIATE_TEST_SUITE_P(
    Containers, WritePicturePreservation,
    testing::Values(PicturesCase{"mp3_fits", "w_tone.mp3", "a.mp3", "id3v2", kMp3Pictures, false},
                    PicturesCase{"mp3_grows", "w_tone.mp3", "a.mp3", "id3v2", kMp3Pictures, true},
                    PicturesCase{"flac_fits", "w_tone.flac", "a.flac", "vorbis", kFlacPictures, false},
                    PicturesCase{"flac_grows", "w_tone.flac", "a.flac", "vorbis", kFlacPictures, true},
                    PicturesCase{"m4b_fits", "w_tone.m4a", "a.m4b", "mp4", kMp4Pictures, false},
                    PicturesCase{"m4b_grows", "w_tone.m4a", "a.m4b", "mp4", kMp4Pictures, true},
                    PicturesCase{"m4b_odd_code_fits", "w_tone.m4a", "a.m4b", "mp4", kMp4OddCodePictures, false},
                    PicturesCase{"m4b_odd_code_grows", "w_tone.m4a", "a.m4b", "mp4", kMp4OddCodePictures, true}),
    [](const testing::TestParamInfo<PicturesCase>& info) { return std::string(info.param.name); });

TEST(WritePreservation, LinksAndModeStay) {
  TempDir dir;
  const fs::path target = copy_fixture("w_tone.m4a", dir.path(), "real.m4a");
  fs::permissions(target, fs::perms(0640));
  // The target is relative, so it resolves against the link's own directory. The writes go through
  // this link to show that it is followed rather than replaced by a regular file.
  fs::create_symlink("real.m4a", dir / "link.m4a");
  fs::create_hard_link(target, dir / "hard.m4a");
  struct stat before;
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  // A long title moves the audio, so the file is rewritten, not patched.
  const WriteOutcome outcome =
      run_write(Json{{"file_path", (dir / "link.m4a").string()}, {"title", std::string(5000, 'L')}});
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error();
  EXPECT_TRUE(fs::is_symlink(dir / "link.m4a"));
  struct stat after;
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a hard-linked file must be rewritten in place";
  // The two hard links are real.m4a and hard.m4a; a symbolic link does not add to the count.
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(read_tags(dir / "hard.m4a", "mp4")["title"], std::string(5000, 'L'));

  // Without other links the rewrite goes through a new file renamed over the target.
  fs::remove(dir / "hard.m4a");
  const WriteOutcome again =
      run_write(Json{{"file_path", (dir / "link.m4a").string()}, {"title", std::string(9000, 'M')}});
  ASSERT_TRUE(again.result.ok()) << again.result.error();
  EXPECT_TRUE(fs::is_symlink(dir / "link.m4a"));
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // A different inode shows that the file was replaced. The mode then has to be carried over to
  // the new file, which the next check covers.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(read_tags(target, "mp4")["title"], std::string(9000, 'M'));
  // The entries left are real.m4a and link.m4a, so the new file's temporary name is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace vornelle::test
