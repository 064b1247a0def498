#include "tags/read_explanation.h"

#include "tags/tag_reader.h"

namespace vornelle {

ReadExplanation explain_tag_read(const std::string& path) {
  // The explanation is what the reader itself recorded on its way, so it cannot disagree
  // with what an extraction of the same file gets.
  ReadExplanation explanation;
  read_tags(path, false, &explanation);
  return explanation;
}

}  // namespace vornelle
