/*
 * Checks taking a path apart and putting one together, on plain strings with no files set up for
 * them.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace vornelle {
namespace {

// An empty string is the parent of a bare name, while nullopt means there is no last component to
// remove.
TEST(ParentDirectory, TakesTheTextBeforeTheLastComponent) {
  EXPECT_EQ(parent_directory("a/b/c.mp3"), "a/b");
  EXPECT_EQ(parent_directory("a//b//"), "a");
  EXPECT_EQ(parent_directory("c.mp3"), "");
  EXPECT_EQ(parent_directory("/c.mp3"), "/");
  EXPECT_EQ(parent_directory("//c.mp3"), "/");
  EXPECT_EQ(parent_directory(""), std::nullopt);
  EXPECT_EQ(parent_directory("/"), std::nullopt);
  EXPECT_EQ(parent_directory("///"), std::nullopt);
}

TEST(JoinPath, AddsOneSeparatorWhereNeeded) {
  EXPECT_EQ(join_path("", "cover.jpg"), "cover.jpg");
  EXPECT_EQ(join_path("/", "cover.jpg"), "/cover.jpg");
  EXPECT_EQ(join_path("a/b", "cover.jpg"), "a/b/cover.jpg");
  EXPECT_EQ(join_path("a/b/", "cover.jpg"), "a/b/cover.jpg");
}

}  // namespace
}  // namespace vornelle
