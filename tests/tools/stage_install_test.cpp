/*
 * Runs the real install step into a temporary directory, checks that the expected files are there,
 * then uses the result twice: the library is loaded and called in this process, and the installed
 * command line tool is run on the same library.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

// Installs this build tree into a staging directory the way a package build does and loads
// the installed plugin the way a host does.
TEST(StageInstall, PutsPluginToolsAndTextsUnderTheGnuDirectoriesAndThePluginLoads) {
  test::TempDir dir;
  const fs::path stage = dir / "stage";
  int status = 0;
  // DESTDIR goes in front of the prefix, so files meant for /usr land in stage/usr. Error output
  // is merged into the log, which is shown when the install fails.
  const std::string log =
      test::run_command("DESTDIR=" + test::shell_quote(stage.string()) + " cmake --install " +
                            test::shell_quote(VORNELLE_BINARY_DIR) + " --prefix /usr --strip 2>&1",
                        &status);
  ASSERT_EQ(status, 0) << log;

  const fs::path prefix = stage / "usr";
  const fs::path plugin = prefix / VORNELLE_PLUGIN_INSTALL_DIR / "libvornelle.so";
  for (const fs::path& installed :
       {plugin, prefix / "bin/vornelle-invoke", prefix / "bin/vornelle-scan", prefix / "share/doc/vornelle/README.md",
        prefix / "share/doc/vornelle/LICENSE", prefix / "share/doc/vornelle/host-integration.md",
        prefix / "share/doc/vornelle/WHATWG-NOTICE"}) {
    EXPECT_TRUE(fs::is_regular_file(installed)) << installed;
  }
  // grep -c prints the number of matching lines, so 0 means that no debug_info section is left.
  EXPECT_EQ(test::run_command("readelf -S " + test::shell_quote(plugin.string()) + " | grep -c debug_info"), "0\n")
      << "debug info left in the installed library";

  // RTLD_NOW resolves undefined functions while loading, so a missing one fails here and not in a
  // later call.
  void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using InvokeFn = int (*)(const char*, const char*, char**);
  using FreeFn = void (*)(char*);
  const auto invoke = reinterpret_cast<InvokeFn>(dlsym(handle, "plugin_invoke"));
  const auto release = reinterpret_cast<FreeFn>(dlsym(handle, "plugin_free"));
  ASSERT_NE(invoke, nullptr);
  ASSERT_NE(release, nullptr);
  char* result = nullptr;
  EXPECT_EQ(invoke("detect", R"({"file_path":"book.m4a"})", &result), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, R"({"is_supported":true})");
  // The text goes back through the plugin's own function, and before dlclose, after which the
  // pointer in release may lead to unmapped code.
  release(result);
  dlclose(handle);

  // The installed tool finds nothing beside itself and loads the plugin by the path given.
  const std::string answer = test::run_command(test::shell_quote((prefix / "bin/vornelle-invoke").string()) +
                                               " --library " + test::shell_quote(plugin.string()) +
                                               R"( detect '{"file_path":"a.flac"}')");
  EXPECT_EQ(answer, "{\"is_supported\":true}\n");
}

}  // namespace
}  // namespace vornelle
