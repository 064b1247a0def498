#include "lib/invoke.h"

#include <exception>

#include "lib/json_text.h"
#include "lib/method_table.h"
#include "common/utf8.h"

namespace vornelle {
namespace {

InvokeOutcome error_outcome(const std::string& message) {
  return {-1, write_json(Json{{"error", message}})};
}

InvokeOutcome dispatch(std::string_view method, std::string_view params_text) {
  if (!is_valid_utf8(method) || !is_valid_utf8(params_text)) return {};
  std::optional<Json> params = parse_json_text(params_text);
  if (!params) return {};

  const MethodHandler handler = find_method(method);
  if (handler == nullptr) return error_outcome("Unknown method: " + std::string(method));
  try {
    const MethodResult result = handler(*params);
    if (!result.ok()) return error_outcome(result.error());
    return {0, write_json(result.value())};
  } catch (const std::exception& e) {
    return error_outcome(std::string("Internal error: ") + e.what());
  } catch (...) {
    return error_outcome("Internal error: unknown exception");
  }
}

}  // namespace

InvokeOutcome invoke(std::string_view method, std::string_view params_text) noexcept {
  try {
    return dispatch(method, params_text);
  } catch (...) {
    // Only allocation can fail here; the host then gets no result text.
    return {};
  }
}

}  // namespace vornelle
