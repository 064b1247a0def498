#pragma once

#include <optional>
#include <string>

#include <taglib/tiostream.h>

#include "tags/container_kind.h"

namespace vornelle {

// Returns why the file in `stream` must not reach TagLib 1.13 (a crafted structure that
// overflows its stack, inflates or copies without bound, or loops), or nothing when it may be
// parsed. A refused file is to be treated exactly like one TagLib cannot parse. Reads only
// headers and length fields, a bounded amount; leaves the stream position at 0. Never throws:
// on a budgeted stream, a tripped budget comes back as a reason (check the budget to tell).
std::optional<std::string> refuse_hostile_input(ContainerKind kind, TagLib::IOStream& stream);

}  // namespace vornelle
