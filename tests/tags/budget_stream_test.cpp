/*
 * Tests a stream wrapper that passes calls on to another stream and trips once a budget of bytes,
 * calls, time or stack is used up. One table of cases drives two parameterised tests: one expects
 * the trip as an exception, the other expects the stream to turn empty without throwing. Both then
 * use the tripped stream again to see that it stays quiet. The remaining tests cover forwarding
 * within the budget, what counts towards it, and restart().
 */
#include "tags/budget_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include <taglib/tbytevectorstream.h>

#include "support/test_support.h"
#include "tags/fd_stream.h"

namespace vornelle {
namespace {

TagLib::ByteVector bytes(size_t n, char c = 'a') { return TagLib::ByteVector(static_cast<unsigned int>(n), c); }

// One limit and the calls that go past it. `tighten` changes only the fields its case is about and
// leaves the others at their defaults, so `tripped`, the expected reason, shows that this very
// limit was hit.
struct BudgetCase {
  std::string name;
  std::function<void(IoBudget&)> tighten;
  std::function<void(BudgetStream&)> run;
  std::string tripped;
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class BudgetStreamLimits : public testing::TestWithParam<BudgetCase> {};

TEST_P(BudgetStreamLimits, ThrowsOnceWhenExceeded) {
  const BudgetCase& c = GetParam();
  TagLib::ByteVectorStream inner(bytes(100));
  IoBudget budget;
  c.tighten(budget);
  BudgetStream stream(inner, budget);
  // Stays empty when nothing is thrown, so a missing trip fails the comparison below.
  std::string caught;
  try {
    c.run(stream);
  } catch (const GuardTripped& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, c.tripped);
  EXPECT_EQ(stream.tripped(), c.tripped);
  // Once tripped it never throws again: reads come back empty, seeks still move.
  EXPECT_NO_THROW({
    stream.seek(10);
    EXPECT_EQ(stream.tell(), 10);
    EXPECT_TRUE(stream.readBlock(4).isEmpty());
    stream.writeBlock(bytes(4, 'z'));
  });
  // The write of four 'z' after the trip must not have reached the inner stream, which still holds
  // 'a' there.
  EXPECT_EQ(inner.data()->mid(10, 4), bytes(4));
}

// In the mode used while TagLib constructs a file, a trip throws nothing and the stream then
// looks empty, so the constructor runs to its end and frees what it allocated.
TEST_P(BudgetStreamLimits, EndsTheStreamInsteadOfThrowingWhenAsked) {
  const BudgetCase& c = GetParam();
  TagLib::ByteVectorStream inner(bytes(100));
  IoBudget budget;
  c.tighten(budget);
  BudgetStream stream(inner, budget);
  // The call returns the action that was set before, which also checks that throwing is the
  // default.
  EXPECT_EQ(stream.set_trip_action(TripAction::EndOfFile), TripAction::Throw);
  // The calls in `run` that follow the trip are carried out too, and none of them may throw.
  EXPECT_NO_THROW(c.run(stream));
  EXPECT_EQ(stream.tripped(), c.tripped);
  EXPECT_EQ(stream.length(), 0);
  stream.seek(10);
  EXPECT_TRUE(stream.readBlock(4).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Budgets, BudgetStreamLimits,
    testing::Values(
        BudgetCase{"SingleRead", [](IoBudget& b) { b.max_single_read = 16; },
                   [](BudgetStream& s) {
                     s.readBlock(16);
                     // 16 bytes are exactly the limit and pass; 17 are one too many, and enough
                     // bytes remain for all 17 to count.
                     s.readBlock(17);
                   },
                   "single read too large"},
        BudgetCase{"TotalReads",
                   [](IoBudget& b) {
                     b.read_factor = 1;
                     b.read_slack = 0;
                   },
                   [](BudgetStream& s) {
                     s.readBlock(60);
                     // Back to the start, so that the second read finds 60 bytes and the total is
                     // 120 against the 100 allowed. Without the seek only 40 would be left, and 60
                     // + 40 = 100 stays within the limit.
                     s.seek(0);
                     s.readBlock(60);
                   },
                   "too much read"},
        BudgetCase{"Calls", [](IoBudget& b) { b.max_calls = 10; },
                   [](BudgetStream& s) {
                     // Ten calls are allowed, so the eleventh trips; tell() counts although it
                     // moves no data.
                     for (int i = 0; i < 11; ++i) s.tell();
                   },
                   "too many I/O calls"},
        BudgetCase{"Writes", [](IoBudget& b) { b.write_slack = 10; },
                   [](BudgetStream& s) {
                     s.seek(50);
                     s.writeBlock(bytes(60, 'w'));
                     // Written and inserted bytes add up: 60 + 51 = 111, one more than the
                     // stream's first 100 bytes plus the slack of 10.
                     s.insert(bytes(51, 'w'), 60, 0);
                   },
                   "too much written"},
        BudgetCase{"Deadline", [](IoBudget& b) { b.deadline = std::chrono::nanoseconds(-1); },
                   [](BudgetStream& s) { s.length(); }, "deadline passed"},
        BudgetCase{"Stack", [](IoBudget& b) { b.min_free_stack = 1ull << 40; },
                   [](BudgetStream& s) { s.readBlock(1); }, "stack nearly exhausted"}),
    [](const testing::TestParamInfo<BudgetCase>& info) { return info.param.name; });

TEST(BudgetStream, ForwardsEveryCallWithinBudget) {
  TagLib::ByteVectorStream inner(TagLib::ByteVector("0123456789"));
  BudgetStream stream(inner);
  EXPECT_EQ(stream.length(), 10);
  stream.seek(2);
  EXPECT_EQ(stream.readBlock(3), TagLib::ByteVector("234"));
  EXPECT_EQ(stream.tell(), 5);
  // Inserting at 1 and replacing nothing gives "0ab123456789"; removing the first byte gives
  // "ab123456789"; cutting to 6 leaves "ab1234".
  stream.insert(TagLib::ByteVector("ab"), 1, 0);
  stream.removeBlock(0, 1);
  stream.truncate(6);
  EXPECT_EQ(*inner.data(), TagLib::ByteVector("ab1234"));
  EXPECT_EQ(stream.tripped(), "");
}

TEST(BudgetStream, ReadPastTheEndCountsOnlyWhatTheStreamHolds) {
  TagLib::ByteVectorStream inner(bytes(100));
  IoBudget budget;
  budget.max_single_read = 40;
  BudgetStream stream(inner, budget);
  stream.seek(70);
  // From 70 only 30 bytes remain, below the limit of 40, so the huge length does no harm. From 10
  // there are 90, so a request for 41 counts in full and trips.
  EXPECT_EQ(stream.readBlock(0xFFFFFFFFFFFFull), bytes(30));
  stream.seek(10);
  EXPECT_THROW(stream.readBlock(41), GuardTripped);
}

// bytes_at counts a seek and a read, as read_at does, whether the stream below shows the
// bytes in place (FdStream) or copies them (any other stream).
TEST(BudgetStream, BytesAtCountsASeekAndARead) {
  test::TempDir dir;
  test::write_file(dir.path() / "a.bin", std::string(100, 'a'));
  FdStream file((dir.path() / "a.bin").string());
  TagLib::ByteVectorStream memory(bytes(100));
  for (TagLib::IOStream* inner : {static_cast<TagLib::IOStream*>(&file), static_cast<TagLib::IOStream*>(&memory)}) {
    IoBudget budget;
    // With a factor of 0 the size of the stream adds nothing, and the slack alone allows 90 bytes.
    budget.read_factor = 0;
    budget.read_slack = 90;
    budget.max_calls = 4;
    BudgetStream stream(*inner, budget);
    EXPECT_EQ(stream.bytes_at(10, 0xFFFFFFFFFFFFull).bytes(), std::string(90, 'a'));  // past the end: not counted
    // Asked of the inner stream directly, so that the question does not use up one of the four
    // calls.
    EXPECT_EQ(inner->tell(), 100);
    // The 90 bytes are spent, so one more trips on bytes; its seek and read are calls three and
    // four, still within the call limit.
    EXPECT_THROW(stream.bytes_at(0, 1), GuardTripped);
    EXPECT_EQ(stream.tripped(), "too much read");
    stream.restart();
    EXPECT_EQ(stream.bytes_at(0, 40).bytes().size(), 40u);
    EXPECT_EQ(stream.bytes_at(40, 40).bytes().size(), 40u);
    EXPECT_EQ(inner->tell(), 80);
    EXPECT_THROW(stream.tell(), GuardTripped);  // the fifth call: two seeks and two reads came first
    EXPECT_EQ(stream.tripped(), "too many I/O calls");
  }
}

TEST(BudgetStream, RestartGivesAFreshBudget) {
  TagLib::ByteVectorStream inner(bytes(100));
  IoBudget budget;
  budget.max_calls = 3;
  BudgetStream stream(inner, budget);
  stream.tell();
  stream.tell();
  stream.tell();
  EXPECT_THROW(stream.tell(), GuardTripped);
  stream.restart();
  EXPECT_EQ(stream.tripped(), "");
  // The seek and the read are two calls out of a new three; had the old count stayed, the seek
  // would already trip.
  stream.seek(0);
  EXPECT_EQ(stream.readBlock(2), bytes(2));
}

}  // namespace
}  // namespace vornelle
