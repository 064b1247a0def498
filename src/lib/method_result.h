#pragma once

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace vornelle {

// The JSON value type of parameters and results: objects are maps ordered by the bytes of
// their keys, integers are u64/i64, every other number a double.
using Json = nlohmann::json;

// The text of a failed method call, e.g. "Missing file_path".
struct ErrorMessage {
  std::string text;
};

// What every method handler returns: a result value or an error message. The constructors
// are not templates, so `return "text";` does not compile instead of becoming a success.
class [[nodiscard]] MethodResult {
 public:
  MethodResult(Json value) : outcome_(std::move(value)) {}
  MethodResult(ErrorMessage error) : outcome_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<Json>(outcome_); }
  const Json& value() const { return std::get<Json>(outcome_); }
  const std::string& error() const { return std::get<ErrorMessage>(outcome_).text; }
  // Moves the error message out, leaving it empty: a message that quotes a long parameter is
  // then never held twice.
  std::string take_error() { return std::move(std::get<ErrorMessage>(outcome_).text); }

 private:
  std::variant<Json, ErrorMessage> outcome_;
};

}  // namespace vornelle
