#include "tags/commit_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

constexpr long kSector = 512;

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i % 31);
  return s;
}

// A file, the journal a commit made for it, and the content that commit was writing.
struct Journalled {
  fs::path file;
  fs::path journal;
  std::string original;
  std::string journal_bytes;
  CommitPlace place;
};

// Writes `original` to dir/name and records the journal that saves `ranges` of it, as a commit
// would just before it starts overwriting the file.
Journalled make_journal(const TempDir& dir, const std::string& name, const std::string& original,
                        const std::vector<ByteRange>& ranges) {
  Journalled j;
  j.file = dir / name;
  j.original = original;
  write_file(j.file, original);
  j.place = *commit_place(j.file.string());
  j.journal = dir / journal_name(j.place.base);
  const int fd = ::open(j.file.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  int error = 0;
  {
    std::optional<CommitJournal> journal = CommitJournal::begin(j.place, fd, st, ranges, &error);
    EXPECT_TRUE(journal && journal->durable()) << error;
    j.journal_bytes = read_file(j.journal);
  }  // dropped unfinished: it removes itself, and the test puts back what a crash would leave
  ::close(fd);
  EXPECT_FALSE(fs::exists(j.journal));
  return j;
}

std::vector<long> differing_sectors(const std::string& a, const std::string& b) {
  std::vector<long> sectors;
  const long size = static_cast<long>(std::max(a.size(), b.size()));
  for (long s = 0; s * kSector < size; ++s) {
    const size_t at = static_cast<size_t>(s * kSector);
    if (a.substr(std::min(at, a.size()), kSector) != b.substr(std::min(at, b.size()), kSector)) sectors.push_back(s);
  }
  return sectors;
}

// The content a power cut leaves when only the sectors of `new_content` chosen by `mask` reached
// the disk, with the file's length either of the two.
std::string mixed(const std::string& old_content, const std::string& new_content, const std::vector<long>& sectors,
                  uint64_t mask, bool new_length) {
  std::string out = old_content;
  out.resize(std::max(old_content.size(), new_content.size()), '\0');
  for (size_t i = 0; i < sectors.size(); ++i) {
    if (!(mask >> i & 1)) continue;
    const size_t at = static_cast<size_t>(sectors[i] * kSector);
    if (at >= new_content.size()) continue;
    const size_t count = std::min<size_t>(kSector, new_content.size() - at);
    out.replace(at, count, new_content, at, count);
  }
  out.resize(new_length ? new_content.size() : old_content.size());
  return out;
}

struct PowerCutCase {
  const char* name;
  std::function<std::string(std::string)> edit;  // the committed content, from the original
  std::function<std::vector<ByteRange>(const std::string& original, const std::string& edited)> ranges;
};

void PrintTo(const PowerCutCase& c, std::ostream* os) { *os << c.name; }

std::vector<ByteRange> changed_runs(const std::string& a, const std::string& b) {
  std::vector<ByteRange> runs;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (!runs.empty() && runs.back().offset + runs.back().length == static_cast<long>(i)) {
      ++runs.back().length;
    } else {
      runs.push_back(ByteRange{static_cast<long>(i), 1});
    }
  }
  return runs;
}

class CommitJournalPowerCut : public testing::TestWithParam<PowerCutCase> {};

// Replays every subset of the commit's written sectors (a bounded random sample when there are
// many) that a power cut could leave, then recovers as the next open does: the file must come
// back as it was, since the commit had not finished.
TEST_P(CommitJournalPowerCut, EverySubsetOfWrittenSectorsRollsBackToTheOriginal) {
  const PowerCutCase& c = GetParam();
  TempDir dir;
  const std::string original = pattern(24 * kSector + 100, 'a');
  const std::string edited = c.edit(original);
  const Journalled j = make_journal(dir, "book.mp3", original, c.ranges(original, edited));
  const std::vector<long> sectors = differing_sectors(original, edited);
  ASSERT_GT(sectors.size(), 2u);
  std::mt19937_64 random(7);
  const bool exhaustive = sectors.size() <= 12;
  const uint64_t trials = exhaustive ? (uint64_t{1} << sectors.size()) : 400;
  int replayed = 0;
  for (uint64_t t = 0; t < trials; ++t) {
    const uint64_t mask = exhaustive ? t : random();
    for (const bool new_length : {false, true}) {
      if (new_length && edited.size() == original.size()) continue;
      write_file(j.file, mixed(original, edited, sectors, mask, new_length));
      write_file(j.journal, j.journal_bytes);
      ASSERT_EQ(recover_commit(j.place), Recovery::RolledBack);
      ASSERT_TRUE(read_file(j.file) == original) << "subset " << mask;
      ASSERT_FALSE(fs::exists(j.journal));
      ++replayed;
    }
  }
  RecordProperty("replayed", replayed);
  std::cout << c.name << ": " << sectors.size() << " sectors written, " << replayed << " crash states replayed ("
            << (exhaustive ? "every subset" : "random subsets") << ")\n";
}

INSTANTIATE_TEST_SUITE_P(
    Commits, CommitJournalPowerCut,
    testing::Values(
        PowerCutCase{"same_length_edit_of_several_sectors",
                     [](std::string s) {
                       for (const long at : {100L, 3 * kSector + 7, 9 * kSector, 9 * kSector + 300, 20 * kSector}) {
                         s.replace(static_cast<size_t>(at), 700, std::string(700, 'N'));
                       }
                       return s;
                     },
                     changed_runs},
        PowerCutCase{"tag_grows_and_moves_the_rest",
                     [](std::string s) { return s.insert(600, pattern(3000, 'A')); },
                     [](const std::string& original, const std::string&) {
                       return std::vector<ByteRange>{{600, static_cast<long>(original.size()) - 600}};
                     }},
        // The tag at the end grows: a size field far before it and the bytes from the tag on
        // differ, the rest of the file is neither journalled nor written.
        PowerCutCase{"tag_at_the_end_grows_with_differing_runs",
                     [](std::string s) {
                       s.replace(3 * kSector + 10, 4, "SIZE");
                       return s.insert(s.size() - 2000, pattern(1500, 'A'));
                     },
                     [](const std::string& original, const std::string& edited) {
                       return changed_runs(original, edited.substr(0, original.size()));
                     }},
        PowerCutCase{"tag_shrinks_and_the_file_is_cut",
                     [](std::string s) { return s.erase(200, 2500); },
                     [](const std::string& original, const std::string&) {
                       return std::vector<ByteRange>{{200, static_cast<long>(original.size()) - 200}};
                     }}),
    [](const testing::TestParamInfo<PowerCutCase>& info) { return std::string(info.param.name); });

// A journal torn while it was written (before the file changed) is never applied.
TEST(CommitJournal, TornJournalIsRemovedWithoutTouchingTheFile) {
  TempDir dir;
  const std::string original = pattern(8 * kSector, 'a');
  const Journalled j = make_journal(dir, "book.flac", original, {{kSector, 5 * kSector}});
  const long journal_sectors = (static_cast<long>(j.journal_bytes.size()) + kSector - 1) / kSector;
  std::mt19937_64 random(3);
  for (int trial = 0; trial < 400; ++trial) {
    // Any length up to the whole, with any subset of its sectors written and the rest zero.
    const long length = std::uniform_int_distribution<long>(0, static_cast<long>(j.journal_bytes.size()) - 1)(random);
    std::string torn(static_cast<size_t>(length), '\0');
    const uint64_t mask = random();
    for (long s = 0; s < journal_sectors && s * kSector < length; ++s) {
      if (trial % 2 == 0 || (mask >> (s % 64) & 1)) {
        const size_t at = static_cast<size_t>(s * kSector);
        const size_t count = std::min<size_t>(kSector, torn.size() - at);
        torn.replace(at, count, j.journal_bytes, at, count);
      }
    }
    const std::string damaged = pattern(8 * kSector, 'z');  // proves no byte of the journal lands
    write_file(j.file, damaged);
    write_file(j.journal, torn);
    EXPECT_EQ(recover_commit(j.place), Recovery::Discarded);
    ASSERT_TRUE(read_file(j.file) == damaged) << "length " << length;
    ASSERT_FALSE(fs::exists(j.journal));
  }
  // One flipped byte inside a full-length journal is a torn sector too.
  std::string flipped = j.journal_bytes;
  flipped[flipped.size() / 2] ^= 0x40;
  write_file(j.journal, flipped);
  EXPECT_EQ(recover_commit(j.place), Recovery::Discarded);
}

TEST(CommitJournal, JournalOfAnotherFileIsNeverApplied) {
  TempDir dir;
  const Journalled other = make_journal(dir, "other.mp3", pattern(4 * kSector, 'o'), {{0, 2 * kSector}});
  const Journalled mine = make_journal(dir, "book.mp3", pattern(4 * kSector, 'b'), {{0, 2 * kSector}});
  // Another file's journal found under this file's journal name (a colliding name) stays.
  write_file(mine.journal, other.journal_bytes);
  EXPECT_EQ(recover_commit(mine.place), Recovery::None);
  EXPECT_TRUE(read_file(mine.file) == mine.original);
  EXPECT_TRUE(fs::exists(mine.journal));

  // This file's own journal, but the file was replaced since: stale, removed, not applied.
  write_file(mine.journal, mine.journal_bytes);
  const std::string replacement = pattern(4 * kSector, 'r');
  write_file(dir / "new", replacement);
  fs::rename(dir / "new", mine.file);
  EXPECT_EQ(recover_commit(mine.place), Recovery::Discarded);
  EXPECT_TRUE(read_file(mine.file) == replacement);
  EXPECT_FALSE(fs::exists(mine.journal));
}

// Recovery takes a journal of more than 2^20 ranges for a torn one and would not apply it: such
// a journal is refused up front, before the file could change under it.
TEST(CommitJournal, MoreRangesThanRecoveryAcceptsAreRefused) {
  TempDir dir;
  const long count = (1L << 20) + 1;
  const fs::path file = dir / "book.mp3";
  write_file(file, pattern(static_cast<size_t>(2 * count), 'a'));
  std::vector<ByteRange> ranges;
  for (long i = 0; i < count; ++i) ranges.push_back(ByteRange{2 * i, 1});
  const CommitPlace place = *commit_place(file.string());
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  int error = 0;
  EXPECT_FALSE(CommitJournal::begin(place, fd, st, ranges, &error).has_value());
  EXPECT_EQ(error, E2BIG);
  ::close(fd);
  EXPECT_FALSE(fs::exists(dir / journal_name(place.base)));
}

// The order of an in-place edit's writes and syncs, from a trace of write_metadata: the journal
// is written and synced with its directory before any byte of the file changes, the file is
// synced before the journal goes, and the removal is synced only for a file with other names.
// Tokens: J journal write, SJ its sync, SD directory sync, W file write, D file sync, U removal.
std::string traced_commit_order(const fs::path& file, const std::string& title) {
  const fs::path trace = file.string() + ".trace";
  int status = 0;
  run_command("strace -f -qq -e trace=openat,pwrite64,fsync,fdatasync,unlink -o " + shell_quote(trace.string()) + " " +
                  shell_quote(VORNELLE_INVOKE_PATH) + " write_metadata " +
                  shell_quote("{\"file_path\":\"" + file.string() + "\",\"title\":\"" + title + "\"}") + " >/dev/null 2>&1",
              &status);
  EXPECT_EQ(status, 0);
  std::string order;
  std::string journal_fd;
  std::string file_fd;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const size_t call = line.find_first_not_of("0123456789 ");
    if (call == std::string::npos) continue;
    const std::string text = line.substr(call);
    const size_t equals = text.rfind("= ");
    const std::string result = equals == std::string::npos ? "" : text.substr(equals + 2);
    const std::string first_arg = text.substr(text.find('(') + 1, text.find_first_of(",)") - text.find('(') - 1);
    std::string token;
    if (text.starts_with("openat(") && text.find(".journal") != std::string::npos && text.find("O_CREAT") != std::string::npos) {
      journal_fd = result;
    } else if (text.starts_with("openat(") && text.find(file.filename().string() + "\", O_RDWR") != std::string::npos) {
      file_fd = result;
    } else if (text.starts_with("pwrite64(")) {
      token = first_arg == journal_fd ? "J" : first_arg == file_fd ? "W" : "?";
    } else if (text.starts_with("fsync(")) {
      token = first_arg == journal_fd ? "SJ" : "SD";
    } else if (text.starts_with("fdatasync(")) {
      token = first_arg == file_fd ? "D" : "?";
    } else if (text.starts_with("unlink(") && text.find(".journal") != std::string::npos && result == "0") {
      token = "U";
    }
    if (!token.empty() && !order.ends_with(" " + token)) order += " " + token;
  }
  fs::remove(trace);
  return order;
}

TEST(CommitJournal, InPlaceEditSyncsInRollbackJournalOrder) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtime cannot run under a tracer";
#endif
  int status = 0;
  run_command("strace -V >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const fs::path file = dir / "book.mp3";
  fs::copy_file(fixture_dir() / "w_tone.mp3", file);
  // A first edit makes room, so that the traced one fits it.
  run_command(shell_quote(VORNELLE_INVOKE_PATH) + " write_metadata " +
                  shell_quote("{\"file_path\":\"" + file.string() + "\",\"title\":\"Title 1\"}") + " >/dev/null 2>&1",
              &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(traced_commit_order(file, "Title 2"), " J SJ SD W D U SD");
  fs::create_hard_link(file, dir / "other-name");
  EXPECT_EQ(traced_commit_order(file, "Title 3"), " J SJ SD W D U SD");
}

TEST(CommitJournal, NamesDoNotGrowWithTheFileName) {
  const std::string long_name = std::string(250, 'n') + ".mp3";
  EXPECT_EQ(journal_name(long_name).size(), journal_name("a.mp3").size());
  EXPECT_EQ(staging_name(long_name).size(), staging_name("a.mp3").size());
  EXPECT_LT(journal_name(long_name).size(), 40u);
  EXPECT_NE(journal_name("a.mp3"), journal_name("b.mp3"));
}

// A reader rolls back what a dead writer left, but never the journal of a writer still at work.
TEST(CommitJournal, ReaderRollsBackOnlyWhenNoWriterHoldsTheFile) {
  TempDir dir;
  const Journalled j = make_journal(dir, "book.m4b", pattern(6 * kSector, 'm'), {{kSector, 2 * kSector}});
  const std::string half_written = mixed(j.original, pattern(6 * kSector, 'X'), {1, 2}, 1, false);
  write_file(j.file, half_written);
  write_file(j.journal, j.journal_bytes);

  const int writer = ::open(j.file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  roll_back_interrupted_commit(j.file.string());
  EXPECT_TRUE(read_file(j.file) == half_written);
  EXPECT_TRUE(fs::exists(j.journal));
  ::close(writer);

  roll_back_interrupted_commit(j.file.string());
  EXPECT_TRUE(read_file(j.file) == j.original);
  EXPECT_FALSE(fs::exists(j.journal));
}

}  // namespace
}  // namespace vornelle::test
