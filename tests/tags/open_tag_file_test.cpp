#include "tags/open_tag_file.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/file_extension.h"
#include "support/test_support.h"
#include "tags/budget_stream.h"
#include "tags/fd_stream.h"

namespace vornelle {
namespace {

class OpenTagFile : public testing::TestWithParam<std::string> {};

// A budget that runs out inside a TagLib constructor gives no file and no exception; under
// LeakSanitizer this also shows that the constructor's private data is not lost.
TEST_P(OpenTagFile, SpentBudgetDuringConstructionGivesNothing) {
  const std::filesystem::path path = test::fixture_dir() / GetParam();
  const ContainerKind kind = *container_kind_for_extension(lower_file_extension(path.string()));
  FdStream file(path.string());
  for (const uint64_t calls : {1, 3, 10, 30}) {
    IoBudget budget;
    budget.max_calls = calls;
    BudgetStream stream(file, budget);
    std::unique_ptr<TagLib::File> opened;
    EXPECT_NO_THROW(opened = open_tag_file(kind, &stream, true)) << calls << " calls";
    EXPECT_EQ(opened == nullptr, !stream.tripped().empty()) << calls << " calls";
  }
  BudgetStream stream(file);
  const std::unique_ptr<TagLib::File> opened = open_tag_file(kind, &stream, true);
  ASSERT_NE(opened, nullptr);
  EXPECT_TRUE(opened->isValid());
  // Afterwards a trip throws again, as a save needs.
  IoBudget tiny;
  tiny.max_calls = 0;
  BudgetStream spent(file, tiny);
  EXPECT_THROW(spent.tell(), GuardTripped);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OpenTagFile,
                         testing::Values("extract.mp3", "extract.m4a", "extract.flac", "extract.ogg", "extract.opus",
                                         "extract.wv", "extract.mpc", "w_tone.ape", "extract.wav", "extract.aiff"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace vornelle
