// An arbitrary file body under each extension through extract_metadata: no crash, no hang,
// the file untouched, and a duration that is finite, not negative and not absurd.

#include <cmath>

#include "extract/extract_metadata.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vornelle::fuzz::store_input(data, size);
  const std::string before = vornelle::fuzz::read_all(path);
  const vornelle::MethodResult result =
      vornelle::extract_metadata(vornelle::Json{{"file_path", path}, {"extract_cover", true}});
  if (!result.ok()) std::abort();
  const vornelle::Json& record = result.value();
  if (!record.contains("format") || !record.contains("duration")) std::abort();
  const vornelle::Json& duration = record["duration"];
  if (!duration.is_null()) {
    const double seconds = duration.get<double>();
    // A week is far beyond any audiobook file, and far beyond what a few bytes can describe.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 7 * 24 * 3600.0) std::abort();
  }
  if (vornelle::fuzz::read_all(path) != before) std::abort();
  return 0;
}
