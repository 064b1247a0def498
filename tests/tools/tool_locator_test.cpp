/*
 * Checks the search for ffmpeg and ffprobe against small directory trees built in a temporary
 * root. The tests clear the settings, build a tree, enter a working directory and set the plugin
 * directory as needed, because the search depends on all of these. The cases cover the plugin's
 * own directory, its siblings with a known name prefix, plugin trees below or above the working
 * directory, and the bare name in the working directory. The FFmpeg lookup puts a configured path
 * ahead of that search.
 */
#include "tools/tool_locator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "settings/settings.h"
#include "support/test_support.h"
#include "tools/tool_test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The files are empty, so a find in these tests rests on the path existing and not on a program
// that runs.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  test::write_file(path, "");
}

struct LocatorCase {
  std::string name;
  // Builds the tree below the temporary root.
  std::function<void(const fs::path& root)> build;
  // Plugin directory relative to the root, when one is set.
  std::optional<std::string> plugin_dir;
  // Working directory relative to the root.
  std::string working_dir;
  std::string tool;
  // Expected result: relative to the root, or taken as it is when `bare`.
  std::optional<std::string> expected;
  // True when the result is the plain tool name, with no directory in front.
  bool bare = false;
};

void PrintTo(const LocatorCase& c, std::ostream* os) { *os << c.name; }

// Members are destroyed in reverse order, so the settings are restored before the tree they point
// into is deleted.
class ToolLocator : public testing::TestWithParam<LocatorCase> {
 protected:
  TempDir root_;
  test::SettingsScope settings_;
};

TEST_P(ToolLocator, FindsFirstCandidateInSearchOrder) {
  const LocatorCase& c = GetParam();
  const fs::path root = root_.path();
  c.build(root);
  // Not every build function creates the working directory, and changing into a missing one
  // throws.
  fs::create_directories(root / c.working_dir);
  // Without a plugin directory the setting stays empty, as the settings scope left it, and the
  // search has only the working directory to start from.
  if (c.plugin_dir) plugin_dir_setting().value = (root / *c.plugin_dir).string();
  // Ends with the test body, before the fixture deletes the root, so the process is not left in a
  // removed directory.
  test::WorkingDirectoryScope cwd(root / c.working_dir);

  const std::optional<std::string> found = find_tool_path(c.tool);
  if (!c.expected) {
    EXPECT_EQ(found, std::nullopt);
  } else {
    EXPECT_EQ(found, c.bare ? *c.expected : (root / *c.expected).string());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolLocator,
    testing::Values(
        LocatorCase{"OwnDirectoryBeforeSiblings",
                    [](const fs::path& r) {
                      touch(r / "plugins/this/ffmpeg");
                      touch(r / "plugins/Tovastrel/ffmpeg");
                    },
                    "plugins/this", "cwd", "ffmpeg", "plugins/this/ffmpeg"},
        LocatorCase{"SiblingBinCandidate",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      touch(r / "plugins/Tovastrel/bin/ffmpeg");
                    },
                    "plugins/this", "cwd", "ffmpeg", "plugins/Tovastrel/bin/ffmpeg"},
        LocatorCase{"SiblingDirectBeforeBin",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      // A version suffix does not stop the match, since only the start of the name
                      // has to fit. The tool directly inside the sibling comes before the one in
                      // its bin directory.
                      touch(r / "plugins/brellomix-2.0/ffprobe");
                      touch(r / "plugins/brellomix-2.0/bin/ffprobe");
                    },
                    "plugins/this", "cwd", "ffprobe", "plugins/brellomix-2.0/ffprobe"},
        LocatorCase{"SymlinkedSiblingQualifies",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      touch(r / "elsewhere/ffmpeg");
                      // The longer name Tovastrels fits the prefix too, and the link has to be
                      // followed to see that it leads to a directory.
                      fs::create_directory_symlink(r / "elsewhere", r / "plugins/Tovastrels");
                    },
                    "plugins/this", "cwd", "ffmpeg", "plugins/Tovastrels/ffmpeg"},
        LocatorCase{"RegularFileWithProviderNameDoesNot",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      // Has a provider's name but is a file, so no tool can lie below it.
                      touch(r / "plugins/brellomix");
                    },
                    "plugins/this", "cwd", "ffmpeg", std::nullopt},
        LocatorCase{"PrefixIsCaseSensitiveAndWhole",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      // Each of the four names misses in its own way: other case, last letter
                      // missing, a space inside, a letter in front.
                      touch(r / "plugins/BRELLOMIX/ffmpeg");
                      touch(r / "plugins/brellomi/ffmpeg");
                      touch(r / "plugins/brello mix/ffmpeg");
                      touch(r / "plugins/xTovastrel/ffmpeg");
                    },
                    "plugins/this", "cwd", "ffmpeg", std::nullopt},
        LocatorCase{"NonUtf8ProviderNameSkipped",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      // The byte 0xFF cannot occur in UTF-8, so this name is skipped although its
                      // first nine bytes fit the prefix.
                      touch(r / "plugins/brellomix\xff/ffmpeg");
                    },
                    "plugins/this", "cwd", "ffmpeg", std::nullopt},
        LocatorCase{"CandidateThatIsDirectoryCounts",
                    [](const fs::path& r) { fs::create_directories(r / "plugins/this/ffmpeg"); }, "plugins/this", "cwd",
                    "ffmpeg", "plugins/this/ffmpeg"},
        LocatorCase{"DanglingSymlinkDoesNotCount",
                    [](const fs::path& r) {
                      fs::create_directories(r / "plugins/this");
                      // The link itself exists but its target does not, so the check has to follow
                      // links.
                      fs::create_symlink(r / "missing", r / "plugins/this/ffmpeg");
                    },
                    "plugins/this", "cwd", "ffmpeg", std::nullopt},
        LocatorCase{"PluginTreeBelowWorkingDirectory",
                    [](const fs::path& r) { touch(r / "cwd/kadrimo/backend/plugins/brellomix/bin/ffmpeg"); },
                    std::nullopt, "cwd", "ffmpeg", "cwd/kadrimo/backend/plugins/brellomix/bin/ffmpeg"},
        LocatorCase{"PluginTreesInOrder",
                    [](const fs::path& r) {
                      // Both trees hold the tool, so the result shows that backend/plugins is
                      // tried before kadrimo/backend/plugins.
                      touch(r / "cwd/backend/plugins/Tovastrel/ffmpeg");
                      touch(r / "cwd/kadrimo/backend/plugins/Tovastrel/ffmpeg");
                    },
                    std::nullopt, "cwd", "ffmpeg", "cwd/backend/plugins/Tovastrel/ffmpeg"},
        LocatorCase{"DotDotKeptInText", [](const fs::path& r) { touch(r / "plugins/brellomix/ffmpeg"); }, std::nullopt,
                    "a/b", "ffmpeg", "a/b/../../plugins/brellomix/ffmpeg"},
        LocatorCase{"PluginDirectoryBeforeTrees",
                    [](const fs::path& r) {
                      touch(r / "host/plugins/Tovastrel/ffmpeg");
                      touch(r / "cwd/plugins/Tovastrel/ffmpeg");
                    },
                    "host/plugins/this", "cwd", "ffmpeg", "host/plugins/Tovastrel/ffmpeg"},
        LocatorCase{"BareNameInWorkingDirectoryLast", [](const fs::path& r) { touch(r / "cwd/ffprobe"); },
                    "plugins/this", "cwd", "ffprobe", "ffprobe", true},
        LocatorCase{"NothingAnywhere", [](const fs::path&) {}, "plugins/this", "cwd", "ffmpeg", std::nullopt}),
    [](const testing::TestParamInfo<LocatorCase>& info) { return info.param.name; });

TEST(ToolLocatorOrder, TwoSiblingsFirstListedWins) {
  TempDir root;
  test::SettingsScope settings;
  test::WorkingDirectoryScope cwd(root.path());
  fs::create_directories(root / "plugins/this");
  touch(root / "plugins/Tovastrel-a/ffmpeg");
  touch(root / "plugins/brellomix-b/ffmpeg");
  plugin_dir_setting().value = (root / "plugins/this").string();
  std::string first_listed;
  // Listing order depends on the file system, so the expected sibling is read from the directory
  // itself. The check holds only if the search takes the entries in this same order, without
  // sorting them.
  for (const auto& entry : fs::directory_iterator(root / "plugins")) {
    const std::string name = entry.path().filename().string();
    if (name != "this") {
      first_listed = name;
      break;
    }
  }
  EXPECT_EQ(find_tool_path("ffmpeg"), (root / "plugins" / first_listed / "ffmpeg").string());
}

struct FfmpegPathCase {
  std::string name;
  // An empty optional means not configured, while an empty string is a configured value.
  std::optional<std::string> configured;
  bool ffmpeg_in_plugin_dir;
  // "<plugin>" stands for the plugin directory's ffmpeg.
  std::string expected;
};

void PrintTo(const FfmpegPathCase& c, std::ostream* os) { *os << c.name; }

class FfmpegPath : public testing::TestWithParam<FfmpegPathCase> {};

// A configured value is returned even if no such file exists, and even when it is empty, though
// the plugin directory holds an ffmpeg. Without one the search runs, and finding nothing gives an
// empty string, where find_tool_path gives an empty optional.
TEST_P(FfmpegPath, ConfiguredPathWinsUnchecked) {
  const FfmpegPathCase& c = GetParam();
  TempDir root;
  test::SettingsScope settings;
  test::WorkingDirectoryScope cwd(root.path());
  fs::create_directories(root / "this");
  if (c.ffmpeg_in_plugin_dir) touch(root / "this/ffmpeg");
  plugin_dir_setting().value = (root / "this").string();
  ffmpeg_path_setting().value = c.configured;
  const std::string own = (root / "this/ffmpeg").string();
  EXPECT_EQ(get_ffmpeg_path(), c.expected == "<plugin>" ? own : c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, FfmpegPath,
                         testing::Values(FfmpegPathCase{"MissingConfiguredPath", "/no/such/ffmpeg", true,
                                                        "/no/such/ffmpeg"},
                                         FfmpegPathCase{"EmptyConfiguredPath", "", true, ""},
                                         FfmpegPathCase{"SearchWhenNotConfigured", std::nullopt, true, "<plugin>"},
                                         FfmpegPathCase{"NothingFound", std::nullopt, false, ""}),
                         [](const testing::TestParamInfo<FfmpegPathCase>& info) { return info.param.name; });

TEST(ToolLocatorSettings, FfprobeSearchIgnoresConfiguredFfmpegAndItsLock) {
  TempDir root;
  test::SettingsScope settings;
  test::WorkingDirectoryScope cwd(root.path());
  touch(root / "this/ffprobe");
  plugin_dir_setting().value = (root / "this").string();
  // Lies outside the plugin directory, so a search that used this setting would give a different
  // path.
  ffmpeg_path_setting().value = "/configured/ffmpeg";
  // Holding the FFmpeg-path lock here would deadlock a search that took it.
  std::lock_guard hold(ffmpeg_path_setting().lock);
  EXPECT_EQ(find_tool_path("ffprobe"), (root / "this/ffprobe").string());
}

// The length 11 counts the NUL and the 10 characters of "/elsewhere". Without it the literal would
// end at the NUL, and the setting would name the valid directory.
TEST(ToolLocatorSettings, PluginDirectoryHoldingNulNamesNoDirectory) {
  TempDir root;
  test::SettingsScope settings;
  test::WorkingDirectoryScope cwd(root.path());
  touch(root / "this/ffprobe");
  // Cut at the NUL, the text would name the directory that holds ffprobe.
  plugin_dir_setting().value = (root / "this").string() + std::string("\0/elsewhere", 11);
  EXPECT_EQ(find_tool_path("ffprobe"), std::nullopt);
}

}  // namespace
}  // namespace vornelle
