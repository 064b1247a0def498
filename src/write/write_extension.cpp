/*
 * Only the extension is checked, so ill-formed bytes elsewhere in the path do not matter.
 */
#include "write/write_extension.h"

#include "common/file_extension.h"
#include "lib/utf8.h"

namespace vornelle {

std::string write_extension(std::string_view path) {
  if (!is_valid_utf8(file_extension(path))) return {};
  return lower_file_extension(path);
}

}  // namespace vornelle
