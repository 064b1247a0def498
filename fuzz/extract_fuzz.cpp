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
    // No file can hold more than 65536 samples per byte at 8000 Hz or more: a longer duration
    // comes from a damaged header and must not be reported.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > static_cast<double>(before.size()) * 65536.0 / 8000.0) {
      std::abort();
    }
  }
  if (vornelle::fuzz::read_all(path) != before) std::abort();
  return 0;
}
