/*
 * Finds sample files and checks on each that the writer under test leaves the same bytes as
 * TagLib's own save. Both savers start from fresh copies of one source, so the source itself stays
 * unchanged. A save that reports an error is held to a different rule: its copy must still equal
 * the source.
 */
#include "support/save_comparison.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle::test {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_files(const std::vector<std::string>& extensions) {
  std::vector<fs::path> files;
  for (const fs::path& root : {fs::path(VORNELLE_SOURCE_DIR) / "tests" / "corpus",
                               fs::path(VORNELLE_SOURCE_DIR) / ".." / "shared" / "corpus"}) {
    if (!fs::is_directory(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      for (const std::string& extension : extensions) {
        // The match is exact: the extension includes its dot and upper case differs from lower.
        if (entry.path().extension() == extension) files.push_back(entry.path());
      }
    }
  }
  return files;
}

bool saves_as_taglib_saves(const fs::path& source, const fs::path& dir,
                           const std::function<std::string(const fs::path&)>& ours,
                           const std::function<void(const fs::path&)>& theirs, const std::string& never) {
  SCOPED_TRACE(source.string());
  const fs::path our_copy = dir / ("ours" + source.extension().string());
  const fs::path their_copy = dir / ("theirs" + source.extension().string());
  for (const fs::path& copy : {our_copy, their_copy}) {
    fs::copy_file(source, copy, fs::copy_options::overwrite_existing);
    // copy_file carries the mode over, so a read-only source would give copies that cannot be
    // saved.
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string error = ours(our_copy);
  // `never` must not be empty, as an empty text is found at position 0 of every string.
  EXPECT_EQ(error.find(never), std::string::npos) << error;
  if (!error.empty()) {
    EXPECT_TRUE(read_file(our_copy) == read_file(source));
    return false;
  }
  theirs(their_copy);
  EXPECT_TRUE(read_file(our_copy) == read_file(their_copy));
  return true;
}

}  // namespace vornelle::test
