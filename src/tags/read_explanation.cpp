#include "tags/read_explanation.h"

#include "common/file_extension.h"
#include "tags/container_kind.h"

namespace vornelle {

// Placeholder until the full explanation lands: tells only an unknown extension apart.
ReadExplanation explain_tag_read(const std::string& path) {
  if (!container_kind_for_extension(lower_file_extension(path))) return {"unknown extension", ""};
  return {"read", ""};
}

}  // namespace vornelle
