/*
 * Runs nm on the built library and requires its defined dynamic symbols to be exactly plugin_free
 * and plugin_invoke.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

TEST(Exports, OnlyTheTwoBoundaryFunctions) {
  int status = 0;
  const std::string symbols = test::run_command(
      "nm -D --defined-only " + test::shell_quote(VORNELLE_LIBRARY_PATH) + " | awk '{print $3}' | sort", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(symbols, "plugin_free\nplugin_invoke\n");
}

}  // namespace
}  // namespace vornelle
