#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

struct CliCase {
  const char* name;
  std::string arguments;
  std::string stdin_text;
  int exit_status;
  std::string output;
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class VornelleInvoke : public testing::TestWithParam<CliCase> {};

TEST_P(VornelleInvoke, PrintsResultAndExitsWithStatus) {
  const CliCase& c = GetParam();
  std::string command = test::shell_quote(VORNELLE_INVOKE_PATH) + " " + c.arguments + " 2>/dev/null";
  if (!c.stdin_text.empty()) command = "printf '%s' " + test::shell_quote(c.stdin_text) + " | " + command;
  int status = 0;
  const std::string output = test::run_command(command, &status);
  EXPECT_EQ(status, c.exit_status);
  EXPECT_EQ(output, c.output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VornelleInvoke,
    testing::Values(CliCase{"Detect", R"(detect '{"file_path":"a.FLAC"}')", "", 0, "{\"is_supported\":true}\n"},
                    CliCase{"UnknownMethod", "nope '{}'", "", 1, "{\"error\":\"Unknown method: nope\"}\n"},
                    CliCase{"NotJson", "detect '{'", "", 2, ""},
                    CliCase{"ParamsFromStdin", "detect -", R"({"file_path":"x.ogg"})", 0, "{\"is_supported\":true}\n"},
                    CliCase{"ParamsOmitted", "get_metadata_read_size", "null", 0, "{\"size\":1048576}\n"},
                    CliCase{"MissingLibrary", "--library /no/such/lib.so detect '{}'", "", 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VornelleInvokeHelp, ListsEveryMethod) {
  int status = 0;
  const std::string help = test::run_command(test::shell_quote(VORNELLE_INVOKE_PATH) + " --help", &status);
  EXPECT_EQ(status, 0);
  for (const char* method : {"detect", "extract_metadata", "write_metadata", "get_stream_url", "initialize", "configure",
                             "get_metadata_read_size", "get_decryption_plan", "garbage_collect"}) {
    EXPECT_NE(help.find(method), std::string::npos) << method;
  }
}

}  // namespace
}  // namespace vornelle
