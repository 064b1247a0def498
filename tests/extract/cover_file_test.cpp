/*
 * Exercises a cover draft from creation to publishing, once for each way of naming it. A draft is
 * created in a directory, filled through write_all or by a child process, and then either
 * published under the name cover plus its extension or dropped, which must leave the directory
 * empty. Publishing answers with the path of the cover that ends up in the directory, which may be
 * one that another draft put there first.
 */
#include "extract/cover_file.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tools/child_process.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using Naming = CoverDraft::Naming;

// Hidden names are listed too, so a leftover temporary file shows up in the comparisons.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void PrintTo(Naming naming, std::ostream* os) { *os << (naming == Naming::Named ? "Named" : "Nameless"); }

// Both kinds of draft: the one without a name, and the hidden named file used where the file
// system has no O_TMPFILE.
class CoverDraftTest : public testing::TestWithParam<Naming> {
 protected:
  std::optional<CoverDraft> draft(const std::string& extension) const {
    return CoverDraft::create(dir_.path().string(), extension, GetParam());
  }
  test::TempDir dir_;
};

TEST_P(CoverDraftTest, PublishesTheWrittenBytesAndLeavesNothingElse) {
  std::optional<CoverDraft> png = draft("png");
  ASSERT_TRUE(png.has_value());
  ASSERT_TRUE(png->write_all("picture"));
  EXPECT_EQ(png->publish(), (dir_ / "cover.png").string());
  // Destroying the draft first lets the listing below show whatever its clean-up leaves behind.
  png.reset();
  EXPECT_EQ(test::read_file(dir_ / "cover.png"), "picture");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"cover.png"});
}

TEST_P(CoverDraftTest, NeverReplacesACoverThatIsThere) {
  std::optional<CoverDraft> first = draft("png");
  std::optional<CoverDraft> same = draft("png");
  // Its own name, cover.jpg, stays free, so this draft shows that publishing looks for a cover of
  // another extension too, not just for a clash of names.
  std::optional<CoverDraft> earlier_in_order = draft("jpg");
  ASSERT_TRUE(first && same && earlier_in_order);
  ASSERT_TRUE(first->write_all("first") && same->write_all("same") && earlier_in_order->write_all("jpg"));
  ASSERT_EQ(first->publish(), (dir_ / "cover.png").string());
  // Published later, whatever its extension: the cover already there is the answer.
  EXPECT_EQ(same->publish(), (dir_ / "cover.png").string());
  EXPECT_EQ(earlier_in_order->publish(), (dir_ / "cover.png").string());
  first.reset();
  same.reset();
  earlier_in_order.reset();
  EXPECT_EQ(test::read_file(dir_ / "cover.png"), "first");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"cover.png"});
}

// The inner scope ends the draft's life before the directory is listed.
TEST_P(CoverDraftTest, AnUnpublishedDraftLeavesNothing) {
  {
    std::optional<CoverDraft> png = draft("png");
    ASSERT_TRUE(png.has_value());
    ASSERT_TRUE(png->write_all("partial"));
  }
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// A child given the draft's descriptor as descriptor 3 writes it through child_path().
TEST_P(CoverDraftTest, AChildWritesTheDraftThroughItsPath) {
  std::optional<CoverDraft> png = draft("png");
  ASSERT_TRUE(png.has_value());
  // The path reaches the shell as $0, an argument rather than script text, so its characters need
  // no escaping. printf adds no newline, which makes the size below exactly 5 bytes.
  const std::optional<int> status = run_with_host_output(
      {"/bin/sh", "-c", "printf child > \"$0\"", png->child_path()}, std::chrono::seconds(60), png->fd());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(png->size(), 5);
  EXPECT_EQ(png->publish(), (dir_ / "cover.png").string());
  EXPECT_EQ(test::read_file(dir_ / "cover.png"), "child");
}

TEST_P(CoverDraftTest, NoDraftInAMissingDirectory) {
  EXPECT_FALSE(CoverDraft::create((dir_ / "missing").string(), "png", GetParam()).has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CoverDraftTest, testing::Values(Naming::NamelessWhereSupported, Naming::Named),
                         [](const testing::TestParamInfo<Naming>& info) {
                           // These strings become part of the test names, so they must differ and
                           // hold only letters, digits or underscores.
                           return std::string(info.param == Naming::Named ? "Named" : "Nameless");
                         });

}  // namespace
}  // namespace vornelle
