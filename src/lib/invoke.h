#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vornelle {

struct InvokeOutcome {
  int status = -1;                 // 0 on success, -1 on every failure
  std::optional<std::string> text; // the result text; absent when the request never reached a method
};

// Runs one request as the host sends it: checks both texts are UTF-8, parses the
// parameters, dispatches by exact method name and writes the result or error object.
// Never throws: anything a handler throws becomes {"error":"Internal error: ..."}.
InvokeOutcome invoke(std::string_view method, std::string_view params_text) noexcept;

}  // namespace vornelle
