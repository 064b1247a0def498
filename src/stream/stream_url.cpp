#include "stream/stream_url.h"

namespace vornelle {

MethodResult get_stream_url(const Json&) { return ErrorMessage{"Not implemented"}; }

}  // namespace vornelle
