#include "lib/invoke.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "lib/json_text.h"
#include "lib/method_table.h"
#include "common/utf8.h"

namespace vornelle {
namespace {

InvokeOutcome error_outcome(std::string message) {
  Json error = Json::object();
  error["error"] = std::move(message);
  return {-1, write_json(error)};
}

InvokeOutcome dispatch(std::string_view method, std::string_view params_text) {
  if (!is_valid_utf8(method) || !is_valid_utf8(params_text)) return {};
  std::optional<Json> params = parse_json_text(params_text);
  if (!params) return {};

  const MethodHandler handler = find_method(method);
  if (handler == nullptr) return error_outcome("Unknown method: " + std::string(method));
  try {
    std::optional<MethodResult> result(handler(*params));
    // A parameter or error text may run to hundreds of megabytes: each copy goes as soon as
    // the next one is made, so the result text is written with little else alive.
    params.reset();
    if (result->ok()) return {0, write_json(result->value())};
    std::string message = result->take_error();
    result.reset();
    return error_outcome(std::move(message));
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
