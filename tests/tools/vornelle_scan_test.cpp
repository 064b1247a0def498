#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string scan_command() {
  return test::shell_quote((fs::path(VORNELLE_INVOKE_PATH).parent_path() / "vornelle-scan").string());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// A small library: two FLAC files the plugin accepts, and things a scan must pass over
// without hanging or looping: an MP3 (not a plugin format), a text file, a FIFO named like
// an Ogg file, and a directory link back to the top.
TEST(VornelleScan, WritesOneLinePerDetectedFileInPathOrderAndASummary) {
  test::TempDir dir;
  const fs::path library = dir / "library";
  fs::create_directories(library / "sub");
  test::copy_fixture("tone.flac", library, "a.flac");
  test::copy_fixture("tone.flac", library / "sub", "b.FLAC");
  test::copy_fixture("tone.mp3", library);
  test::write_file(library / "notes.txt", "not audio\n");
  ASSERT_EQ(mkfifo((library / "pipe.ogg").c_str(), 0600), 0);
  fs::create_directory_symlink("..", library / "sub" / "loop");

  int status = 0;
  const std::string output = test::run_command(
      scan_command() + " " + test::shell_quote(library.string()) + " --jobs 2 --no-cover --no-ffprobe 2>" +
          test::shell_quote((dir / "stderr").string()),
      &status);
  const std::string summary = test::read_file(dir / "stderr");

  const std::vector<std::string> lines = lines_of(output);
  ASSERT_EQ(lines.size(), 2u) << output;
  const std::string expected_files[] = {(library / "a.flac").string(), (library / "sub" / "b.FLAC").string()};
  size_t failures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const json line = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line.size(), 3u);
    EXPECT_EQ(line.value("file", ""), expected_files[i]);
    ASSERT_TRUE(line.contains("status") && line["status"].is_number_integer());
    ASSERT_TRUE(line.contains("result") && line["result"].is_object());
    if (line["status"] == 0) {
      EXPECT_EQ(line["result"].value("format", ""), "flac");
    } else {
      EXPECT_EQ(line["status"], -1);
      EXPECT_TRUE(line["result"].contains("error"));
      ++failures;
    }
  }
  EXPECT_NE(summary.find("vornelle-scan: 2 files in "), std::string::npos) << summary;
  EXPECT_NE(summary.find(", " + std::to_string(failures) + " failed\n"), std::string::npos) << summary;
  if (failures == 0) EXPECT_NE(summary.find("  flac     2\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("  ffprobe: hidden"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("\033["), std::string::npos) << "progress bar drawn on a file";
  EXPECT_EQ(status, failures == 0 ? 0 : 1);
}

struct ScanArgumentsCase {
  const char* name;
  std::string arguments;
};

void PrintTo(const ScanArgumentsCase& c, std::ostream* os) { *os << c.name; }

class VornelleScanRefuses : public testing::TestWithParam<ScanArgumentsCase> {};

TEST_P(VornelleScanRefuses, WithUsageStatus) {
  int status = 0;
  const std::string output = test::run_command(scan_command() + " " + GetParam().arguments + " 2>/dev/null", &status);
  EXPECT_EQ(status, 2);
  EXPECT_EQ(output, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, VornelleScanRefuses,
                         testing::Values(ScanArgumentsCase{"NoDirectory", ""},
                                         ScanArgumentsCase{"MissingDirectory", "/no/such/dir"},
                                         ScanArgumentsCase{"ZeroJobs", "/tmp --jobs 0"},
                                         ScanArgumentsCase{"UnknownOption", "/tmp --fast"},
                                         ScanArgumentsCase{"MissingLibrary", "/tmp --library /no/such/lib.so"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle
