#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/method_result.h"

namespace vornelle {

// Deepest nesting of arrays and objects that a parameter text may have.
inline constexpr int kMaxJsonDepth = 127;

// Parses one JSON value (any kind) surrounded only by space, tab, LF and CR. Returns nothing
// for a syntax error, trailing characters, an empty text, a byte-order mark, or nesting
// deeper than kMaxJsonDepth. Repeated keys keep their last value.
std::optional<Json> parse_json_text(std::string_view text);

// Writes a value as compact JSON: members in byte order of their keys, shortest round-trip
// doubles (1.0, 1e+16, 1.5e-7), non-finite doubles as null, only the escapes JSON requires.
std::string write_json(const Json& value);

// As write_json, except that a key or string of more than `longest` bytes is written as its
// first bytes (256 at most) followed by "… [N bytes]" inside its quotes: a text of bounded size
// about a value of any size, for diagnostics.
std::string write_json_abridged(const Json& value, size_t longest);

// Appends the JSON form of a double to `out` by the rules of write_json.
void append_json_double(std::string& out, double value);

}  // namespace vornelle
