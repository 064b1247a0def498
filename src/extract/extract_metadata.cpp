#include "extract/extract_metadata.h"

namespace vornelle {

MethodResult extract_metadata(const Json&) { return ErrorMessage{"Not implemented"}; }

}  // namespace vornelle
