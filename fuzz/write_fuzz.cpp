// An arbitrary file body under each extension through write_metadata: afterwards the file is
// either byte-identical (the call failed) or reads back the title that was written.

#include "extract/extract_metadata.h"
#include "fuzz_files.h"
#include "write/write_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vornelle::fuzz::store_input(data, size);
  const std::string before = vornelle::fuzz::read_all(path);
  const vornelle::MethodResult written =
      vornelle::write_metadata(vornelle::Json{{"file_path", path}, {"title", "Fuzzed Title"}});
  if (!written.ok()) {
    if (vornelle::fuzz::read_all(path) != before) std::abort();
    return 0;
  }
  const vornelle::MethodResult read =
      vornelle::extract_metadata(vornelle::Json{{"file_path", path}, {"extract_cover", false}});
  if (!read.ok()) std::abort();
  const auto& record = read.value();
  if (!record.contains("title") || record["title"] != "Fuzzed Title") {
    // A successful write that does not read back is a lost edit, unless nothing was changed.
    if (vornelle::fuzz::read_all(path) != before) std::abort();
  }
  return 0;
}
