// The description stage on arbitrary descriptions and artists against the same rules written
// as RE2 patterns. The input is the artist, a NUL, then the description.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extract/description_stage.h"
#include "common/utf8.h"
#include "support/description_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Records hold UTF-8 texts only: they come from the JSON reader or from repaired tags.
  if (!vornelle::is_valid_utf8(input)) return 0;
  const size_t nul = input.find('\0');
  vornelle::Json record = vornelle::Json::object();
  if (nul == std::string_view::npos) {
    record["description"] = std::string(input);
  } else {
    record["artist"] = std::string(input.substr(0, nul));
    record["description"] = std::string(input.substr(nul + 1));
  }
  vornelle::Json expected = record;
  vornelle::clean_description(record);
  vornelle::test::reference().stage(expected);
  if (record != expected) std::abort();
  return 0;
}
