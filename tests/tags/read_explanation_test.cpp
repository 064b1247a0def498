/*
 * Checks that the explanation given for a tag read names the right outcome and agrees with the
 * read itself. Each table row puts a file, a directory or nothing at a path in a fresh temporary
 * directory. The test body then explains that path and reads it with `read_tags`, so both calls
 * see the same state on disk.
 */
#include "tags/read_explanation.h"

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/hostile_files.h"
#include "support/test_support.h"
#include "tags/tag_reader.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// `make` must stay a plain function pointer: the table's lambdas convert to it only because they
// capture nothing.
struct ExplainCase {
  const char* name;
  const char* file_name;
  // Makes the file at the path; nullptr leaves nothing there.
  void (*make)(const fs::path& path);
  const char* outcome;
  const char* detail;  // a text the detail must hold, or "" for any
};

// GoogleTest finds this by argument type and so must have it in the struct's namespace; without it
// a failure would print the struct's raw bytes.
void PrintTo(const ExplainCase& c, std::ostream* os) { *os << c.name; }

// Only the bytes are taken over, so `path` may carry an extension that disagrees with them, as
// when extract.flac is written to a.mp3.
void copy_of(const char* fixture, const fs::path& path) {
  test::write_file(path, test::read_file(test::fixture_dir() / fixture));
}

class ExplainTagRead : public testing::TestWithParam<ExplainCase> {};

TEST_P(ExplainTagRead, NamesTheOutcomeOfTheRead) {
  const ExplainCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / c.file_name;
  if (c.make != nullptr) c.make(path);
  const ReadExplanation explanation = explain_tag_read(path.string());
  EXPECT_EQ(explanation.outcome, c.outcome);
  // An empty `detail` is found at position 0, so such a row passes with whatever text came back.
  EXPECT_NE(explanation.detail.find(c.detail), std::string::npos) << explanation.detail;
  // The explanation is what the read itself met.
  const bool texts_given = explanation.outcome == "read" || explanation.outcome == "no primary tag";
  // A missing primary tag still yields a result; the other six outcomes in the table must yield
  // none.
  EXPECT_EQ(read_tags(path.string(), false).has_value(), texts_given);
}

// `name` becomes part of the test's name, so it must be unique here and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ExplainTagRead,
    testing::Values(
        ExplainCase{"read", "a.mp3", [](const fs::path& p) { copy_of("extract.mp3", p); }, "read", ""},
        ExplainCase{"no_primary_tag", "a.wav", [](const fs::path& p) { copy_of("extract.wav", p); }, "no primary tag",
                    ""},
        ExplainCase{"content_check", "a.mp3", [](const fs::path& p) { copy_of("extract.flac", p); },
                    "refused by content check", ".mp3"},
        ExplainCase{"guard", "a.m4a",
                    [](const fs::path& p) { test::write_file(p, test::hostile_file("Mp4NestedMoov").build()); },
                    "refused by guard", "nest deeper"},
        ExplainCase{"parse_failed", "a.opus", [](const fs::path& p) { copy_of("extract.ogg", p); }, "parse failed", ""},
        ExplainCase{"not_a_regular_file", "a.mp3", [](const fs::path& p) { fs::create_directory(p); },
                    "not a regular file", ""},
        ExplainCase{"unreadable", "a.mp3", nullptr, "unreadable", "No such file"},
        ExplainCase{"unknown_extension", "a.wma", [](const fs::path& p) { copy_of("extract.mp3", p); },
                    "unknown extension", "wma"}),
    [](const testing::TestParamInfo<ExplainCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
