#include "write/write_metadata.h"

namespace vornelle {

MethodResult write_metadata(const Json&) { return ErrorMessage{"Not implemented"}; }

}  // namespace vornelle
