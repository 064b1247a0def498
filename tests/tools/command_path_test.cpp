/*
 * Checks how a path is rewritten before it goes on a tool's command line. A table pairs each path
 * with the expected text: one that could be read as an option or a protocol gets "./" in front,
 * which still names the same file, and the others come back unchanged.
 */
#include "tools/command_path.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vornelle {
namespace {

struct CommandPathCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string path;
  std::string expected;
};

void PrintTo(const CommandPathCase& c, std::ostream* os) { *os << c.name << ": " << c.path; }

class CommandPath : public testing::TestWithParam<CommandPathCase> {};

TEST_P(CommandPath, KeepsToolsFromReadingPathsAsOptionsOrProtocols) {
  EXPECT_EQ(command_line_path(GetParam().path), GetParam().expected);
}

// A colon matters only when the text before it could be a protocol: "pipe:1" becomes "./pipe:1",
// while a slash, space or underscore before the colon leaves the path alone. The subfile case has
// commas in that part and is prefixed too. An empty path stays empty, since "./" would name the
// working directory.
INSTANTIATE_TEST_SUITE_P(Cases, CommandPath,
                         testing::Values(CommandPathCase{"Absolute", "/books/a.mp3", "/books/a.mp3"},
                                         CommandPathCase{"AbsoluteWithProtocolLook", "/concat:a|b", "/concat:a|b"},
                                         CommandPathCase{"PlainRelative", "books/a.mp3", "books/a.mp3"},
                                         CommandPathCase{"BareName", "a.mp3", "a.mp3"},
                                         CommandPathCase{"DotRelative", "./-a.mp3", "./-a.mp3"},
                                         CommandPathCase{"LeadingDash", "-a.mp3", "./-a.mp3"},
                                         CommandPathCase{"DashAlone", "-", "./-"},
                                         CommandPathCase{"Concat", "concat:a.mp3|b.mp3", "./concat:a.mp3|b.mp3"},
                                         CommandPathCase{"Pipe", "pipe:1", "./pipe:1"},
                                         CommandPathCase{"SchemeCharsBeforeColon", "a+b.c-d:x", "./a+b.c-d:x"},
                                         CommandPathCase{"ColonAfterSlash", "dir/x:y.mp3", "dir/x:y.mp3"},
                                         CommandPathCase{"ColonAfterSpace", "my book:1.mp3", "my book:1.mp3"},
                                         CommandPathCase{"ColonAfterUnderscore", "a_b:c.mp3", "a_b:c.mp3"},
                                         CommandPathCase{"SubfileProtocol", "subfile,,start,0,end,0,,:a.mp3",
                                                         "./subfile,,start,0,end,0,,:a.mp3"},
                                         CommandPathCase{"Empty", "", ""}),
                         [](const testing::TestParamInfo<CommandPathCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vornelle
