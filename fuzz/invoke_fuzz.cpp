// Arbitrary method names and parameter texts through the dispatcher. The input is the
// method name, a NUL, then the parameter text. Methods that touch files named by the input
// have targets of their own and are skipped here.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/invoke.h"
#include "lib/json_text.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view method = input.substr(0, nul);
  std::string_view params = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  params = params.substr(0, params.find('\0'));
  if (method == "extract_metadata" || method == "write_metadata") return 0;

  const vornelle::InvokeOutcome outcome = vornelle::invoke(method, params);
  if (outcome.status != 0 && outcome.status != -1) std::abort();
  if (!outcome.text) {
    if (outcome.status != -1) std::abort();
    return 0;
  }
  // A result text is valid UTF-8 JSON without a NUL before its end, and an object.
  if (!vornelle::is_valid_utf8(*outcome.text) || outcome.text->find('\0') != std::string::npos) std::abort();
  const auto parsed = vornelle::parse_json_text(*outcome.text);
  if (!parsed || !parsed->is_object()) std::abort();
  if (outcome.status == -1 && (parsed->size() != 1 || !parsed->contains("error"))) std::abort();
  return 0;
}
