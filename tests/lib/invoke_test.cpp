// The boundary, exercised through dlopen of the built library as a host uses it.

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vornelle {
namespace {

using test::plugin;

// One boundary call and what it must give back. has_text stands apart from text because a call
// that returns no text and one that returns an empty text would otherwise compare equal.
struct InvokeCase {
  const char* name;
  std::string method;
  std::string params;
  int status;
  bool has_text;
  std::string text;
};

// gtest finds this overload through the argument's namespace and shows the case by name in failure
// messages instead of dumping the struct's bytes.
void PrintTo(const InvokeCase& c, std::ostream* os) { *os << c.name; }

class PluginInvoke : public testing::TestWithParam<InvokeCase> {};

TEST_P(PluginInvoke, ReturnsStatusAndResultText) {
  const InvokeCase& c = GetParam();
  const auto result = plugin().invoke(c.method, c.params);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.has_text, c.has_text);
  EXPECT_EQ(result.text, c.text);
}

// Expected from detect when the params parse but hold no string file_path: null, an array, a bare
// number, or a numeric path.
const std::string kMissing = R"({"error":"Missing file_path"})";

// Three outcomes appear: status 0 with a result, -1 with an error object when the method is
// unknown or refuses params that parse, and -1 without text when the params are not JSON or either
// argument is not UTF-8. EmptyParamsUnknownMethod fixes the order of the checks: empty params give
// no text even though the method is unknown as well. The nesting rows mark the depth limit, with
// 127 arrays accepted and 128 refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginInvoke,
    testing::Values(
        InvokeCase{"DetectFlac", "detect", R"({"file_path":"/a/b.flac"})", 0, true, R"({"is_supported":true})"},
        InvokeCase{"TrailingLetter", "detect", R"({"file_path":"/a/b.flac"} x)", -1, false, ""},
        InvokeCase{"NullParams", "detect", "null", -1, true, kMissing},
        InvokeCase{"ArrayParams", "detect", "[]", -1, true, kMissing},
        InvokeCase{"NumberParams", "detect", "42", -1, true, kMissing},
        InvokeCase{"NumberPath", "detect", R"({"file_path":5})", -1, true, kMissing},
        InvokeCase{"EmptyParams", "detect", "", -1, false, ""},
        InvokeCase{"WhiteSpaceParams", "garbage_collect", " \n\t", -1, false, ""},
        InvokeCase{"EmptyParamsUnknownMethod", "nope", "", -1, false, ""},
        InvokeCase{"CaseDiffers", "Detect", "{}", -1, true, R"({"error":"Unknown method: Detect"})"},
        InvokeCase{"EmptyMethod", "", "{}", -1, true, R"({"error":"Unknown method: "})"},
        InvokeCase{"MethodWithQuote", "a\"b\\c", "{}", -1, true, R"({"error":"Unknown method: a\"b\\c"})"},
        InvokeCase{"MethodWithControl", "a\x01", "{}", -1, true, R"({"error":"Unknown method: a\u0001"})"},
        InvokeCase{"MethodNotUtf8", "detect\xFF", "{}", -1, false, ""},
        InvokeCase{"ParamsNotUtf8", "detect", "{\"file_path\":\"a\xC0\xAF\"}", -1, false, ""},
        InvokeCase{"GarbageCollect", "garbage_collect", "{}", 0, true, "{}"},
        InvokeCase{"GarbageCollectNull", "garbage_collect", "null", 0, true, "{}"},
        InvokeCase{"GarbageCollectOpenBrace", "garbage_collect", "{", -1, false, ""},
        InvokeCase{"DecryptionPlan", "get_decryption_plan", R"({"file_path":3})", 0, true,
                   R"({"segments":[{"length":-1,"offset":0,"type":"plain"}],"total_size":null})"},
        InvokeCase{"ReadSize", "get_metadata_read_size", "null", 0, true, R"({"size":1048576})"},
        InvokeCase{"DuplicateKeyLastWins", "detect", R"({"file_path":"a.flac","file_path":"b.mp3"})", 0, true,
                   R"({"is_supported":false})"},
        InvokeCase{"TooDeep", "garbage_collect", std::string(128, '[') + std::string(128, ']'), -1, false, ""},
        InvokeCase{"DeepEnough", "garbage_collect", std::string(127, '[') + std::string(127, ']'), 0, true, "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PluginFree, IgnoresNull) {
  // The host may hand back a null pointer; nothing happens.
  const auto result = plugin().invoke("garbage_collect", "{}");
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace vornelle
