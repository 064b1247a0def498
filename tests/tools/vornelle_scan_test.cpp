/*
 * Runs the vornelle-scan tool over small libraries built in temporary directories and checks the
 * three things it produces: one JSON object a line on standard output, messages and a summary on
 * standard error, and the exit status. Most tests go through run_scan, which keeps the two streams
 * apart, and split the output with lines_of. The tests for an interrupt and for the progress bar
 * build their own shell commands, because one needs the process id while the scan runs and the
 * other needs a terminal. File order matters throughout: lines are expected in path order, however
 * many jobs run.
 */
#include <sys/stat.h>
#include <unistd.h>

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

// The scanner is looked for in the directory of the invoke tool, so both must be built into the
// same place. The result is already quoted for the shell and must not be quoted again.
std::string scan_command() {
  return test::shell_quote((fs::path(VORNELLE_INVOKE_PATH).parent_path() / "vornelle-scan").string());
}

// Newlines are dropped and a last line without one still counts: "a\nb" and "a\nb\n" both give two
// lines. A test that cares about a cut last line has to look at the raw text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

struct ScanRun {
  std::string output;
  std::string errors;
  int status = 0;
};

// The arguments and the prefix are pasted into the command unquoted, so callers quote their own
// paths and end a prefix with a space. The shell opens the error file before it starts the prefix
// command, so a scan under another user needs no right to write in dir. A second run in the same
// directory overwrites the first one's errors, which have been read into the result by then.
ScanRun run_scan(const test::TempDir& dir, const std::string& arguments, const std::string& prefix = "") {
  ScanRun run;
  const fs::path errors = dir / "scan-stderr";
  run.output = test::run_command(prefix + scan_command() + " " + arguments + " 2>" + test::shell_quote(errors.string()),
                                 &run.status);
  run.errors = test::read_file(errors);
  return run;
}

// A library as people keep one: MP3 chapters and M4B books (which detect does not accept but
// extraction reads), FLAC, and things a scan must name or pass over without hanging: a
// dangling link, a name that is not UTF-8, a text file, a FIFO named like an Ogg file, and a
// directory link back to the top.
class VornelleScanLibrary : public testing::Test {
 protected:
  // The link named loop points at "..", which is resolved from sub and so leads to library_
  // itself; a scan that followed it would go round and round.
  void SetUp() override {
    fs::create_directories(library_ / "sub");
    test::copy_fixture("tone.flac", library_, "a.flac");
    test::copy_fixture("tone.mp3", library_ / "sub", "b.MP3");
    test::copy_fixture("with_cover.m4b", library_ / "sub", "c.m4b");
    test::copy_fixture("tone.mp3", library_, "caf\xe9.mp3");
    test::write_file(library_ / "notes.txt", "not audio\n");
    ASSERT_EQ(mkfifo((library_ / "pipe.ogg").c_str(), 0600), 0);
    fs::create_symlink("gone.flac", library_ / "dangling.flac");
    fs::create_directory_symlink("..", library_ / "sub" / "loop");
  }

  // Must stay declared before library_, whose initializer uses it: members are built in the order
  // of their declaration.
  test::TempDir dir_;
  const fs::path library_ = dir_ / "library";
};

// Two jobs may finish in either order, yet the lines must come out sorted by path. The dangling
// link and the non-UTF-8 name turn the exit status to 1 although no file that was read failed.
TEST_F(VornelleScanLibrary, ScansEveryReadableExtensionInPathOrderAndNamesWhatItPassesOver) {
  const ScanRun run = run_scan(dir_, test::shell_quote(library_.string()) + " --jobs 2 --no-cover --no-ffprobe");

  const std::vector<std::string> lines = lines_of(run.output);
  const std::string expected_files[] = {(library_ / "a.flac").string(), (library_ / "sub" / "b.MP3").string(),
                                        (library_ / "sub" / "c.m4b").string()};
  const std::string expected_formats[] = {"flac", "mp3", "m4b"};
  ASSERT_EQ(lines.size(), 3u) << run.output << run.errors;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // With exceptions turned off, text that is not JSON gives a discarded value, which the
    // is_object check below reports as a plain failure along with the offending line.
    const json line = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(line.is_object());
    EXPECT_EQ(line.size(), 3u);
    EXPECT_EQ(line.value("file", ""), expected_files[i]);
    // The fallback of 1 makes a missing status fail like a wrong one.
    EXPECT_EQ(line.value("status", 1), 0);
    // The key is tested first because operator[] on a const json must not be given a key that is
    // absent.
    ASSERT_TRUE(line.contains("result") && line["result"].is_object());
    EXPECT_EQ(line["result"].value("format", ""), expected_formats[i]);
  }
  EXPECT_NE(run.errors.find("dangling.flac: dangling symbolic link\n"), std::string::npos) << run.errors;
  // The byte E9 is expected spelled out as a backslash, x and two capital digits, so the message
  // itself stays valid UTF-8.
  EXPECT_NE(run.errors.find("caf\\xE9.mp3: name is not UTF-8"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("vornelle-scan: 3 files in "), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find(", 0 failed\n"), std::string::npos) << run.errors;
  for (const char* format : {"\n  flac ", "\n  mp3 ", "\n  m4b ", "\n  all "}) {
    EXPECT_NE(run.errors.find(format), std::string::npos) << format << run.errors;
  }
  // Two is the dangling link plus the non-UTF-8 name checked above, which leaves no room for the
  // text file, the FIFO or the loop link. The leading spaces keep a count such as 12 from
  // matching.
  EXPECT_NE(run.errors.find("  2 paths passed over"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("  ffprobe: hidden"), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find("\033["), std::string::npos) << "progress bar drawn on a file";
  EXPECT_EQ(run.status, 1) << "paths were passed over";
}

// With --detect only a.flac is left of the three files that the plain scan reads. The second scan
// covers sub alone, where --explain adds an object with outcome and detail to each line.
TEST_F(VornelleScanLibrary, DetectKeepsTheHostsViewAndExplainSaysHowEachReadEnded) {
  const ScanRun detected = run_scan(dir_, test::shell_quote(library_.string()) + " --detect --no-cover --no-ffprobe");
  const std::vector<std::string> lines = lines_of(detected.output);
  ASSERT_EQ(lines.size(), 1u) << detected.output;
  EXPECT_EQ(json::parse(lines[0]).value("file", ""), (library_ / "a.flac").string());

  const ScanRun explained =
      run_scan(dir_, test::shell_quote((library_ / "sub").string()) + " --explain --quiet --no-cover --no-ffprobe");
  const std::vector<std::string> explained_lines = lines_of(explained.output);
  // Just b.MP3 and c.m4b: a third line would mean that the loop link had been followed up to
  // a.flac.
  ASSERT_EQ(explained_lines.size(), 2u) << explained.output;
  for (const std::string& text : explained_lines) {
    const json line = json::parse(text);
    ASSERT_TRUE(line.contains("explanation")) << text;
    EXPECT_TRUE(line["explanation"]["outcome"].is_string()) << text;
    EXPECT_TRUE(line["explanation"]["detail"].is_string()) << text;
  }
  EXPECT_EQ(explained.errors, "") << "--quiet prints no summary";
  EXPECT_EQ(explained.status, 0);
}

// A file named on the command line is scanned whatever its extension, and the summary counts
// why its tags were not read.
TEST_F(VornelleScanLibrary, CountsTagReadsThatDidNotHappenByReason) {
  // notes.txt is named first but expected as the second line, since the output is sorted by path
  // and not by the order of the arguments.
  const ScanRun run = run_scan(dir_, test::shell_quote((library_ / "notes.txt").string()) + " " +
                                         test::shell_quote((library_ / "a.flac").string()) +
                                         " --explain --no-cover --no-ffprobe");
  const std::vector<std::string> lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), 2u) << run.output;
  EXPECT_EQ(json::parse(lines[1])["explanation"].value("outcome", ""), "unknown extension") << lines[1];
  EXPECT_NE(run.errors.find("  tags not read: unknown extension 1\n"), std::string::npos) << run.errors;
  // A tag read that did not happen is counted in the summary but is no failure, so the status
  // stays 0.
  EXPECT_EQ(run.status, 0);
}

// A directory the scan may not read is named, and the rest of the tree is still scanned. Root
// reads every directory, so as root the scan runs as nobody.
TEST(VornelleScanUnreadableDirectory, IsNamedAndTheRestIsScanned) {
  test::TempDir dir;
  // The other user needs read and search rights on each directory down to the library, and
  // temporary directories are commonly private to their owner.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path library = dir / "library";
  fs::create_directories(library / "locked");
  fs::permissions(library, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  test::copy_fixture("tone.flac", library, "a.flac");
  fs::permissions(library / "a.flac", fs::perms::owner_read | fs::perms::others_read);
  test::copy_fixture("tone.flac", library / "locked", "b.flac");
  // The rights go last, since a plain user could not copy b.flac into the directory afterwards.
  fs::permissions(library / "locked", fs::perms::none);
  // The id 65534 is the customary one of nobody. Clearing the supplementary groups matters because
  // root's groups would otherwise stay with the process and could still grant access.
  const std::string as_unprivileged = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // nobody must reach the tool and its plugin: a build below a private directory (mktemp -d
  // makes one 0700) is out of its reach.
  int status = 0;
  test::run_command(as_unprivileged + scan_command() + " --version >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "the unprivileged user cannot run " << scan_command();

  const ScanRun run = run_scan(dir, test::shell_quote(library.string()) + " --no-cover --no-ffprobe", as_unprivileged);
  // Given back before the first assertion, since an ASSERT returns at once and would leave behind
  // a directory that a plain user can neither list nor empty.
  fs::permissions(library / "locked", fs::perms::owner_all);
  EXPECT_NE(run.errors.find((library / "locked").string() + ": cannot read directory: Permission denied\n"),
            std::string::npos)
      << run.errors;
  const std::vector<std::string> lines = lines_of(run.output);
  ASSERT_EQ(lines.size(), 1u) << run.output;
  EXPECT_EQ(json::parse(lines[0]).value("file", ""), (library / "a.flac").string());
  EXPECT_EQ(run.status, 1);
}

// Every extraction waits on a slow ffprobe beside the library, so the scan is still busy
// when the signal comes: the calls in flight finish, no line is cut and the summary follows.
TEST(VornelleScanInterrupted, EndsEveryLineWholePrintsTheSummaryAndExits130) {
  test::TempDir dir;
  const fs::path plugin = dir / "plugin";
  fs::create_directories(plugin);
  // The library is copied so that the fake ffprobe can stand beside it without touching the build
  // directory.
  fs::copy_file(VORNELLE_LIBRARY_PATH, plugin / "libvornelle.so");
  // At 0.2 seconds a call, 200 files on 3 jobs take at least 13 seconds, which leaves plenty of
  // time for the signal to arrive in the middle.
  test::write_file(plugin / "ffprobe", "#!/bin/sh\nsleep 0.2\nexit 1\n");
  fs::permissions(plugin / "ffprobe", fs::perms::owner_all);
  const fs::path library = dir / "library";
  fs::create_directories(library);
  // Numbering from 1000 to 1199 gives each name four digits, so path order is number order and
  // line i must be file 1000 + i.
  for (int i = 0; i < 200; ++i) test::write_file(library / (std::to_string(1000 + i) + ".mp3"), "no tags here");

  const fs::path out = dir / "out";
  const fs::path err = dir / "err";
  // The script waits until the first line has been written, then sends the signal and prints the
  // status from wait. Without job control bash starts background commands with SIGINT ignored, so
  // the scan reacts only if it sets up a handler of its own. The expected 130 is 128 plus 2, the
  // number of SIGINT.
  const std::string script = scan_command() + " " + test::shell_quote(library.string()) + " -j 3 --no-cover --library " +
                             test::shell_quote((plugin / "libvornelle.so").string()) + " >" +
                             test::shell_quote(out.string()) + " 2>" + test::shell_quote(err.string()) +
                             " & pid=$!; while [ ! -s " + test::shell_quote(out.string()) +
                             " ]; do sleep 0.05; done; kill -INT $pid; wait $pid; echo $?";
  const std::string status = test::run_command("bash -c " + test::shell_quote(script));
  EXPECT_EQ(status, "130\n");

  const std::string output = test::read_file(out);
  ASSERT_FALSE(output.empty());
  // Looked up in the raw text because lines_of hides whether the last newline is there.
  EXPECT_EQ(output.back(), '\n') << "last line cut";
  const std::vector<std::string> lines = lines_of(output);
  EXPECT_LT(lines.size(), 200u) << "the scan ran to its end before the signal";
  for (size_t i = 0; i < lines.size(); ++i) {
    const json line = json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(line.is_object()) << lines[i];
    // The lines must be an unbroken run from the first file on. With three jobs, a later file may
    // finish before an earlier one, but it may not be printed past it: 12 lines have to end at
    // 1011.mp3.
    EXPECT_EQ(line.value("file", ""), (library / (std::to_string(1000 + i) + ".mp3")).string()) << "a gap";
  }
  const std::string summary = test::read_file(err);
  // Both counts in the summary must equal the number of lines printed, so a file whose extraction
  // finished may not be counted without its line.
  EXPECT_NE(summary.find("vornelle-scan: " + std::to_string(lines.size()) + " files in "), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("interrupted: " + std::to_string(lines.size()) + " of 200 files scanned"),
            std::string::npos)
      << summary;
}

// The progress bar goes to a terminal only, and not to one that says it cannot draw it.
TEST(VornelleScanProgressBar, DrawnOnATerminalUnlessTermIsDumb) {
  test::TempDir dir;
  test::copy_fixture("tone.flac", dir.path(), "a.flac");
  const std::string scan = scan_command() + " " + test::shell_quote(dir.path().string()) + " --no-cover --no-ffprobe";
  for (const auto& [term, drawn] : {std::pair{"xterm", true}, std::pair{"dumb", false}}) {
    // The script utility runs the scan on a pseudo-terminal, which makes its standard error a
    // terminal. The scan's standard output goes to /dev/null, so what comes back is the bar and
    // the summary alone; the last /dev/null takes the file that script would otherwise write.
    const std::string typescript = test::run_command(
        "TERM=" + std::string(term) + " script -qec " + test::shell_quote(scan + " >/dev/null") + " /dev/null");
    EXPECT_EQ(typescript.find("[###") != std::string::npos, drawn) << term << ": " << typescript;
    EXPECT_NE(typescript.find("1 files in"), std::string::npos) << typescript;
  }
}

// Only the first DIR in the arguments is replaced, and a row without it passes its arguments
// unchanged.
struct ScanArgumentsCase {
  const char* name;
  std::string arguments;  // DIR stands for an empty directory
  int exit_status;
  std::string error_text;  // a line of standard error must hold it
};

void PrintTo(const ScanArgumentsCase& c, std::ostream* os) { *os << c.name; }

class VornelleScanArguments : public testing::TestWithParam<ScanArgumentsCase> {};

TEST_P(VornelleScanArguments, ExitWithStatusAndNameTheProblem) {
  test::TempDir dir;
  fs::create_directories(dir / "empty");
  std::string arguments = GetParam().arguments;
  if (const size_t at = arguments.find("DIR"); at != std::string::npos) {
    arguments.replace(at, 3, test::shell_quote((dir / "empty").string()));
  }
  // An empty standard input keeps the scan from waiting on the one this test was started with.
  const ScanRun run = run_scan(dir, arguments + " </dev/null");
  EXPECT_EQ(run.status, GetParam().exit_status) << run.errors;
  EXPECT_NE(run.errors.find(GetParam().error_text), std::string::npos) << run.errors;
  // Both sides are truth values: status 2 must go with at most one line on standard error, any
  // other status with at least two, as the summary is then printed too.
  EXPECT_EQ(std::count(run.errors.begin(), run.errors.end(), '\n') > 1, GetParam().exit_status != 2)
      << "a usage error takes one line: " << run.errors;
}

// The rows that get as far as a scan pass --no-ffprobe, so an installed ffprobe makes no
// difference to them. In "--jobs=4x" the whole value has to be refused, not read as 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, VornelleScanArguments,
    testing::Values(
        ScanArgumentsCase{"NoPath", "", 2, "no path to scan"},
        ScanArgumentsCase{"MissingPath", "/no/such/dir --no-ffprobe", 1, "/no/such/dir: No such file or directory"},
        ScanArgumentsCase{"ZeroJobs", "DIR --jobs 0", 2, "--jobs takes a number from 1 to 1024, not '0'"},
        ScanArgumentsCase{"JobsNotANumber", "DIR --jobs=4x", 2, "not '4x'"},
        ScanArgumentsCase{"JobsWithoutValue", "DIR -j", 2, "option -j needs a value"},
        ScanArgumentsCase{"UnknownOption", "DIR --fast", 2, "unknown option --fast"},
        ScanArgumentsCase{"UnknownShortOption", "DIR -x", 2, "unknown option -x"},
        ScanArgumentsCase{"MissingLibrary", "DIR --library /no/such/lib.so", 2, "cannot load /no/such/lib.so"},
        ScanArgumentsCase{"JobsSeparate", "DIR --jobs 4 --no-ffprobe", 0, "0 files in"},
        ScanArgumentsCase{"JobsJoined", "DIR --jobs=4 --no-ffprobe", 0, "0 files in"},
        ScanArgumentsCase{"JobsShort", "-j 4 DIR --no-ffprobe", 0, "0 files in"}),
    [](const auto& info) { return std::string(info.param.name); });

// --version answers without a path, and names the library it loaded.
TEST(VornelleScanVersion, NamesTheToolTheLibraryAndTagLib) {
  int status = 0;
  const std::string output = test::run_command(scan_command() + " --version </dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(output.starts_with("vornelle-scan ")) << output;
  // The path is made canonical because the tool is expected to print the library's real location,
  // with links resolved. The space after it ends the path, and the next check makes sure that a
  // version and not the word unknown follows.
  EXPECT_NE(output.find("library: " + fs::canonical(VORNELLE_LIBRARY_PATH).string() + " "), std::string::npos)
      << output;
  EXPECT_EQ(output.find("library: " + fs::canonical(VORNELLE_LIBRARY_PATH).string() + " unknown"), std::string::npos)
      << "the library's version was not found: " << output;
  EXPECT_NE(output.find("\nTagLib: 1."), std::string::npos) << output;
  EXPECT_NE(output.find("\nffprobe: "), std::string::npos) << output;
}

}  // namespace
}  // namespace vornelle
