// Files that once gave a wrong result (tests/robustness/data/README.md says how each was made).

#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "extract/extract_metadata.h"
#include "support/test_support.h"

namespace vornelle::test {
namespace {

namespace fs = std::filesystem;

struct RegressionCase {
  const char* name;
  const char* file;
  double duration;
  bool has_cover;
};

void PrintTo(const RegressionCase& c, std::ostream* os) { *os << c.name; }

class Regression : public testing::TestWithParam<RegressionCase> {};

TEST_P(Regression, ExtractsWhatTheFileHolds) {
  const RegressionCase& c = GetParam();
  TempDir dir;
  const fs::path path = dir / c.file;
  fs::copy_file(fs::path(VORNELLE_SOURCE_DIR) / "tests" / "robustness" / "data" / c.file, path);
  const MethodResult result = extract_metadata(Json{{"file_path", path.string()}});
  ASSERT_TRUE(result.ok());
  const Json& record = result.value();
  EXPECT_NEAR(record["duration"].get<double>(), c.duration, 1e-6) << record;
  EXPECT_EQ(record.contains("cover_url"), c.has_cover) << record;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Regression,
    testing::Values(
        // An item's length past its list is TagLib's to cut short, not a reason to refuse the file.
        RegressionCase{"mp4_item_past_its_list", "mp4-item-past-its-list.m4a", 3.707936507936508, true},
        // A granule position no file of this size can reach tells no duration.
        RegressionCase{"ogg_granule_past_the_file", "ogg-granule-past-the-file.ogg", 0.0, false}),
    [](const testing::TestParamInfo<RegressionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vornelle::test
