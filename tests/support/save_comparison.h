#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vornelle::test {

// The files of tests/corpus, and of the shared corpus where it lies beside the source tree,
// whose extension is one of `extensions`.
std::vector<std::filesystem::path> corpus_files(const std::vector<std::string>& extensions);

// Saves one change into two writable copies of `source` in `dir`: `ours` through the writer
// (returning its error text, "" on success) and `theirs` through TagLib's own save. Expects the
// same bytes, or a failed write that left its copy as it was and whose error does not contain
// `never`. Returns whether the bytes were compared.
bool saves_as_taglib_saves(const std::filesystem::path& source, const std::filesystem::path& dir,
                           const std::function<std::string(const std::filesystem::path&)>& ours,
                           const std::function<void(const std::filesystem::path&)>& theirs, const std::string& never);

}  // namespace vornelle::test
