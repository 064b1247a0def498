#pragma once

#include <string_view>

#include "lib/method_result.h"

namespace vornelle {

using MethodHandler = MethodResult (*)(const Json& params);

// Returns the handler registered under the exact method name, or nullptr when the name is
// not in the table.
MethodHandler find_method(std::string_view name);

}  // namespace vornelle
