#include "tags/input_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <taglib/mp4file.h>
#include <taglib/tag.h>
#include <taglib/tfilestream.h>

#include "common/file_extension.h"
#include "support/hostile_files.h"
#include "support/test_support.h"
#include "tags/budget_stream.h"
#include "tags/container_kind.h"
#include "tags/fd_stream.h"
#include "tags/open_tag_file.h"
#include "tags/read_explanation.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::HostileFile;
using test::TempDir;

constexpr size_t kSmallStack = 256 * 1024;

ContainerKind kind_of(const fs::path& path) {
  const std::optional<ContainerKind> kind = container_kind_for_extension(lower_file_extension(path.string()));
  if (!kind) throw std::runtime_error("no container kind for " + path.string());
  return *kind;
}

std::optional<std::string> guard_file(const fs::path& path) {
  FdStream stream(path.string());
  return refuse_hostile_input(kind_of(path), stream);
}

// What TagLib reads from a file: whether it is valid, its title and duration, or that the
// budget tripped (and why).
struct TagLibRead {
  bool valid = false;
  std::string title;
  int milliseconds = 0;
  std::string tripped;
};

TagLibRead read_with_taglib(const fs::path& path, bool budgeted, IoBudget budget = {}) {
  TagLibRead result;
  FdStream file_stream(path.string());
  BudgetStream budget_stream(file_stream, budget);
  TagLib::IOStream* stream = budgeted ? static_cast<TagLib::IOStream*>(&budget_stream) : &file_stream;
  try {
    const std::unique_ptr<TagLib::File> file = open_tag_file(kind_of(path), stream, true);
    // A budget that ran out while the file was constructed gives no file.
    result.valid = file != nullptr && file->isValid();
    if (file != nullptr && file->tag() != nullptr) result.title = file->tag()->title().to8Bit(true);
    if (file != nullptr && file->audioProperties() != nullptr) {
      result.milliseconds = file->audioProperties()->lengthInMilliseconds();
    }
  } catch (const GuardTripped& e) {
    result.tripped = e.what();
  } catch (...) {
    result.tripped = "other exception";
  }
  if (result.tripped.empty()) result.tripped = budget_stream.tripped();
  return result;
}

TagLibRead read_on_small_stack(const fs::path& path, bool budgeted, IoBudget budget = {}) {
  TagLibRead result;
  test::run_with_stack(kSmallStack, [&] { result = read_with_taglib(path, budgeted, budget); });
  return result;
}

struct HostileCase {
  std::string name;
  std::string reason;  // a part of the refusal reason; empty when the guard must accept
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class InputGuardHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(InputGuardHostile, RefusesHostileStructuresOnly) {
  const HostileCase& c = GetParam();
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file(c.name), dir.path());
  const std::optional<std::string> reason = guard_file(path);
  if (c.reason.empty()) {
    EXPECT_FALSE(reason.has_value()) << *reason;
    // What the guard lets through TagLib reads on a small stack within its budget.
    EXPECT_EQ(read_on_small_stack(path, true).tripped, "");
  } else {
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
  }
}

TEST_P(InputGuardHostile, TagReaderTreatsRefusedFilesAsUnreadable) {
  const HostileCase& c = GetParam();
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file(c.name), dir.path());
  std::optional<TagReadResult> read;
  ReadExplanation why;
  test::run_with_stack(kSmallStack, [&] { read = read_tags(path.string(), true, &why); });
  EXPECT_EQ(read.has_value(), c.reason.empty()) << why.outcome << ": " << why.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Classes, InputGuardHostile,
    testing::Values(HostileCase{"Mp4NestedMoov", "nest deeper than 64"},
                    HostileCase{"Mp4MillionAtoms", "more than 50000 atoms"},
                    HostileCase{"Mp3NestedChapters", "nest deeper than 32"},
                    HostileCase{"Mp3NestedChaptersAfterJunk", "nest deeper than 32"},
                    HostileCase{"AacNestedChapters", "nest deeper than 32"},
                    HostileCase{"FlacNestedChapters", "nest deeper than 32"},
                    HostileCase{"WavNestedChaptersChunk", "nest deeper than 32"},
                    HostileCase{"AiffNestedChaptersChunk", "nest deeper than 32"},
                    HostileCase{"Id3v24ZlibBomb", "more than 64:1"},
                    HostileCase{"Id3v23ZlibBomb", "more than 64:1"},
                    HostileCase{"Id3v24ZlibRatio", "more than 64:1"},
                    HostileCase{"Id3v24CompressedTooLarge", "more than 16 MiB"},
                    HostileCase{"Id3v24DataLengthOverrun", "past their frames"},
                    HostileCase{"FlacCommentLengthWraps", "field length wraps"},
                    HostileCase{"OggVorbisCommentLengthWraps", "field length wraps"},
                    HostileCase{"OpusCommentLengthWraps", "field length wraps"},
                    HostileCase{"SpeexCommentLengthWraps", "field length wraps"},
                    HostileCase{"MusepackSv8SizeWraps", "size wraps"},
                    HostileCase{"WavPackBlockSizeWraps", "block size wraps"},
                    HostileCase{"FlacMillionBlocks", "more than 10000 metadata blocks"},
                    HostileCase{"WavMillionChunks", "more than 50000 chunks"},
                    HostileCase{"AiffMillionChunks", "more than 50000 chunks"},
                    // Readable; only a save must refuse them.
                    HostileCase{"Mp4StcoCountWraps", ""}, HostileCase{"WavOnlyId3Chunk", ""}, HostileCase{"AiffOnlyId3Chunk", ""},
                    HostileCase{"Mp3ChaptersAtDepthLimit", ""}, HostileCase{"Mp3CompressedText", ""},
                    HostileCase{"FlacThousandBlocks", ""}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(InputGuardGenerators, EveryGeneratedFileHasACase) {
  // A generator added without a case above would never be checked.
  EXPECT_EQ(test::hostile_files().size(), 28u);
}

// Ordinary tagged files of every container: the guard accepts them, and TagLib reads the same
// through the budgeted stream on a small stack as through the plain stream.
class InputGuardGoodFiles : public testing::TestWithParam<std::string> {};

TEST_P(InputGuardGoodFiles, PassAndReadAsBefore) {
  const fs::path path = test::fixture_dir() / ("guard_base." + GetParam());
  ASSERT_TRUE(fs::exists(path)) << path;
  const std::optional<std::string> reason = guard_file(path);
  EXPECT_FALSE(reason.has_value()) << *reason;
  const TagLibRead plain = read_with_taglib(path, false);
  const TagLibRead guarded = read_on_small_stack(path, true);
  EXPECT_EQ(guarded.tripped, "");
  EXPECT_TRUE(guarded.valid);
  EXPECT_EQ(guarded.title, plain.title);
  EXPECT_EQ(guarded.milliseconds, plain.milliseconds);
  if (GetParam() != "aac") EXPECT_GT(guarded.milliseconds, 0);  // TagLib has no ADTS reader
}

INSTANTIATE_TEST_SUITE_P(Containers, InputGuardGoodFiles,
                         testing::Values("mp3", "m4a", "m4b", "flac", "ogg", "opus", "spx", "wav", "aiff", "wv",
                                         "aac", "mpc"));

// The damaged and odd files of other projects' suites. The guard refuses only these, each a
// crafted regression file:
// - taglib/tests/data/infloop.mpc: its SV8 packet size runs on for 36 continuation bytes, so
//   the size overflows 64 bits.
const std::set<std::string> kRefusedCorpusFiles{"taglib/tests/data/infloop.mpc"};

TEST(InputGuardCorpus, PassesAllButTheCraftedRegressionFiles) {
  const fs::path corpus = fs::path(VORNELLE_SOURCE_DIR) / "tests" / "corpus";
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& path = entry.path();
    if (!container_kind_for_extension(lower_file_extension(path.string()))) continue;
    const std::string name = fs::relative(path, corpus).string();
    SCOPED_TRACE(name);
    ++checked;
    const std::optional<std::string> reason = guard_file(path);
    EXPECT_EQ(reason.has_value(), kRefusedCorpusFiles.contains(name)) << reason.value_or("accepted");
    if (!reason) EXPECT_EQ(read_on_small_stack(path, true).tripped, "");
  }
  EXPECT_GT(checked, 80);
}

// Without the pre-check, the budgeted stream alone stops the classes that keep doing I/O.
TEST(BudgetStreamAgainstTagLib, StopsNestingBeforeTheStackRunsOut) {
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file("Mp4NestedMoov"), dir.path());
  EXPECT_EQ(read_on_small_stack(path, true).tripped, "stack nearly exhausted");
}

TEST(BudgetStreamAgainstTagLib, StopsTheWavPackLoop) {
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file("WavPackBlockSizeWraps"), dir.path());
  IoBudget budget;
  budget.max_calls = 100'000;
  EXPECT_EQ(read_on_small_stack(path, true, budget).tripped, "too many I/O calls");
}

TEST(BudgetStreamAgainstTagLib, StopsTheMusepackAllocation) {
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file("MusepackSv8SizeWraps"), dir.path());
  // TagLib asks for the wrapped size; only a file that really holds that much could make the
  // read allocate it, so the file is made sparse and large.
  fs::resize_file(path, 1536ull << 20);
  EXPECT_EQ(read_on_small_stack(path, true).tripped, "single read too large");
}

TEST(BudgetStreamAgainstTagLib, OverstatedSizesInSmallFilesReadWhatIsThere) {
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file("MusepackSv8SizeWraps"), dir.path());
  EXPECT_EQ(read_on_small_stack(path, true).tripped, "");
}

TEST(BudgetStreamAgainstTagLib, StopsTheEndlessStcoSave) {
  TempDir dir;
  const fs::path path = test::write_hostile_file(test::hostile_file("Mp4StcoCountWraps"), dir.path());
  TagLib::FileStream file_stream(path.c_str(), false);
  IoBudget budget;
  budget.write_slack = 1 << 20;
  BudgetStream stream(file_stream, budget);
  std::string tripped;
  try {
    TagLib::MP4::File file(&stream, true);
    ASSERT_TRUE(file.isValid());
    // A title larger than the free space moves the audio, so every chunk offset is rewritten.
    file.tag()->setTitle(TagLib::String(std::string(8192, 't'), TagLib::String::UTF8));
    stream.restart();
    file.save();
  } catch (const GuardTripped& e) {
    tripped = e.what();
  }
  EXPECT_EQ(tripped, "too much written");
}

}  // namespace
}  // namespace vornelle

namespace vornelle {
namespace {

// Writes every generated file into $VORNELLE_HOSTILE_DIR, for bench/input_guard_bench and
// for fuzzing seeds: vornelle_tests --gtest_also_run_disabled_tests
// --gtest_filter=HostileFiles.DISABLED_WriteAll
TEST(HostileFiles, DISABLED_WriteAll) {
  const char* dir = std::getenv("VORNELLE_HOSTILE_DIR");
  ASSERT_NE(dir, nullptr) << "set VORNELLE_HOSTILE_DIR";
  fs::create_directories(dir);
  for (const HostileFile& file : test::hostile_files()) test::write_hostile_file(file, dir);
}

// Multi-gigabyte sparse files hold no marker or frame at all: TagLib's searches for one (and
// the pre-checks', were they unbounded) would read every byte. Each read ends after a bounded
// search with a refusal, or reads the tag in front without searching for audio.
struct SparseCase {
  const char* name;
  const char* file_name;
  std::string prefix;
  const char* outcome;
  const char* detail;
};

void PrintTo(const SparseCase& c, std::ostream* os) { *os << c.name; }

class InputGuardSparse : public testing::TestWithParam<SparseCase> {};

TEST_P(InputGuardSparse, EndsAfterABoundedSearch) {
  const SparseCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / c.file_name;
  test::write_file(path, c.prefix);
  fs::resize_file(path, 8ull << 30);  // sparse: no blocks are written
  const ReadExplanation explanation = explain_tag_read(path.string());
  EXPECT_EQ(explanation.outcome, c.outcome);
  EXPECT_NE(explanation.detail.find(c.detail), std::string::npos) << explanation.detail;
}

std::string id3_title_tag() {
  const std::string frame = std::string("TIT2\0\0\0\x06\0\0\0Title", 16);
  return std::string("ID3\x03\0\0\0\0\0", 9) + static_cast<char>(frame.size()) + frame;
}

INSTANTIATE_TEST_SUITE_P(
    Files, InputGuardSparse,
    testing::Values(SparseCase{"flac", "a.flac", "", "refused by guard", "fLaC"},
                    SparseCase{"flac_after_tag", "a.flac", id3_title_tag(), "refused by guard", "fLaC"},
                    SparseCase{"ogg", "a.ogg", "", "refused by guard", "Ogg page"},
                    SparseCase{"opus", "a.opus", "", "refused by guard", "Ogg page"},
                    SparseCase{"mp3", "a.mp3", "", "refused by content check", ""},
                    SparseCase{"mp3_tag_only", "a.mp3", id3_title_tag(), "read", ""}),
    [](const testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// Behind the content check, the guard's own search for the first MPEG frame (before which
// TagLib looks for a tag) ends too; frames behind some junk are still found.
TEST(InputGuardSparse, MpegFrameSearchEnds) {
  TempDir dir;
  const fs::path sparse = dir / "a.mp3";
  test::write_file(sparse, "");
  fs::resize_file(sparse, 8ull << 30);
  const std::optional<std::string> reason = guard_file(sparse);
  ASSERT_TRUE(reason.has_value());
  EXPECT_NE(reason->find("no MPEG frame"), std::string::npos) << *reason;
  const fs::path junk = dir / "b.mp3";
  test::write_file(junk, std::string(5000, 'j') + test::mpeg_audio());
  EXPECT_EQ(guard_file(junk), std::nullopt);
}

// Real files whose marker sits behind junk or a tag: the bounded searches still find it.
TEST(InputGuardSparse, MarkersBehindJunkStillPass) {
  TempDir dir;
  const std::string flac = test::read_file(test::fixture_dir() / "guard_base.flac");
  const std::string ogg = test::read_file(test::fixture_dir() / "guard_base.ogg");
  for (const auto& [name, bytes] : {std::pair{"a.flac", id3_title_tag() + std::string(5000, '\0') + flac},
                                    std::pair{"b.ogg", std::string(5000, 'j') + ogg}}) {
    const fs::path path = dir / name;
    test::write_file(path, bytes);
    const std::optional<std::string> reason = guard_file(path);
    EXPECT_FALSE(reason.has_value()) << name << ": " << *reason;
  }
}

}  // namespace
}  // namespace vornelle
