/*
 * Runs the command-line tool at VORNELLE_INVOKE_PATH as a child process and checks its exit
 * status, standard output and standard error. Each row of the case table becomes one bash script
 * that wires a FIFO to standard input, changes to the tool's directory and hands the tool's status
 * back out. A separate test takes the example out of the help text and runs it, so the printed
 * help has to stay a command that works.
 */
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

// The arguments go into the shell command as they stand, so each row must quote its own JSON. An
// empty stdin_text selects the silent feeder, not an empty input.
struct CliCase {
  const char* name;
  std::string arguments;
  std::string stdin_text;
  int exit_status;
  std::string output;
  // Left empty, it matches whatever the tool wrote, since find returns 0 for an empty string.
  std::string error_text = "";  // standard error must hold it
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class VornelleInvoke : public testing::TestWithParam<CliCase> {};

// Runs in the build directory, where the library sits beside the tool; standard input stays
// open (and silent) for a minute unless the case gives a text, so a tool that waits on it
// for nothing fails by its timeout.
TEST_P(VornelleInvoke, PrintsResultAndExitsWithStatus) {
  const CliCase& c = GetParam();
  test::TempDir dir;
  const fs::path errors = dir / "stderr";
  const fs::path input = dir / "stdin";
  const std::string feeder = c.stdin_text.empty() ? "sleep 60" : "printf '%s' " + test::shell_quote(c.stdin_text);
  // Opening a FIFO blocks until the other end is opened too, so the feeder has to start in the
  // background before the tool. The status is stored before kill, which would overwrite $?; a
  // printf feeder may already be gone by then, so kill's complaint is dropped.
  const std::string script = "mkfifo " + test::shell_quote(input.string()) + "; " + feeder + " >" +
                             test::shell_quote(input.string()) + " & feeder=$!; cd " +
                             test::shell_quote(fs::path(VORNELLE_INVOKE_PATH).parent_path().string()) +
                             " && timeout 20 " + test::shell_quote(VORNELLE_INVOKE_PATH) + " " + c.arguments + " <" +
                             test::shell_quote(input.string()) + " 2>" + test::shell_quote(errors.string()) +
                             "; status=$?; kill $feeder 2>/dev/null; exit $status";
  int status = 0;
  const std::string output = test::run_command("bash -c " + test::shell_quote(script), &status);
  EXPECT_EQ(status, c.exit_status);
  EXPECT_EQ(output.substr(0, c.output.size()), c.output);
  // The prefix check above lets extra text through, so this demands an exact match except for
  // Version, whose row gives only the start of the line. Rows with status 2 and no expected text
  // leave standard output unchecked.
  if (c.exit_status != 2 || !c.output.empty()) EXPECT_EQ(output.size() > c.output.size(), c.name == std::string("Version"));
  const std::string error_output = test::read_file(errors);
  EXPECT_NE(error_output.find(c.error_text), std::string::npos) << error_output;
}

// Status 0 goes with a result, 1 with an error object as the answer, and 2 with a call that gave
// no answer and says why on standard error.
INSTANTIATE_TEST_SUITE_P(
    Cases, VornelleInvoke,
    testing::Values(CliCase{"Detect", R"(detect '{"file_path":"a.FLAC"}')", "", 0, "{\"is_supported\":true}\n"},
                    CliCase{"UnknownMethod", "nope '{}'", "", 1, "{\"error\":\"Unknown method: nope\"}\n"},
                    CliCase{"NotJson", "detect '{'", "", 2, "", "no result text"},
                    CliCase{"ParamsFromStdin", "detect -", R"({"file_path":"x.ogg"})", 0, "{\"is_supported\":true}\n"},
                    CliCase{"ParamsOmitted", "get_metadata_read_size", "null", 0, "{\"size\":1048576}\n"},
                    CliCase{"MissingLibrary", "--library /no/such/lib.so detect '{}'", "", 2, "",
                            "cannot load /no/such/lib.so"},
                    CliCase{"BareLibraryName", R"(--library libvornelle.so detect '{"file_path":"a.m4a"}')", "", 0,
                            "{\"is_supported\":true}\n"},
                    CliCase{"LibraryJoined", R"(--library=./libvornelle.so detect '{"file_path":"a.mp3"}')", "", 0,
                            "{\"is_supported\":false}\n"},
                    CliCase{"Version", "--version", "", 0, "vornelle-invoke "},
                    CliCase{"UnknownOption", "--fast detect '{}'", "", 2, "", "unknown option --fast"},
                    CliCase{"LibraryWithoutValue", "--library", "", 2, "", "option --library needs a value"},
                    CliCase{"NoMethod", "", "", 2, "", "no method named"},
                    CliCase{"TooManyArguments", "detect '{}' '{}'", "", 2, "", "too many arguments"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VornelleInvokeHelp, ListsEveryMethodWithAnExampleThatWorks) {
  int status = 0;
  const std::string help = test::run_command(test::shell_quote(VORNELLE_INVOKE_PATH) + " --help", &status);
  EXPECT_EQ(status, 0);
  for (const char* method : {"detect", "extract_metadata", "write_metadata", "get_stream_url", "initialize", "configure",
                             "get_metadata_read_size", "get_decryption_plan", "garbage_collect"}) {
    EXPECT_NE(help.find(method), std::string::npos) << method;
  }
  // The capture keeps the single quotes, so it can follow detect in the shell command as one word.
  std::smatch example;
  ASSERT_TRUE(std::regex_search(help, example, std::regex("vornelle-invoke detect ('[^']*')")));
  const std::string answer = test::run_command(test::shell_quote(VORNELLE_INVOKE_PATH) + " detect " + example[1].str());
  EXPECT_EQ(answer, "{\"is_supported\":true}\n") << "the help's own example";
}

}  // namespace
}  // namespace vornelle
