#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Repairs a text whose GBK (or byte-order-marked UTF-8/UTF-16) bytes were read as Latin-1:
// when every character is at most U+00FF, their byte values are decoded as the WHATWG
// Encoding Standard decodes with GBK as the fallback (byte-order mark first, then the
// gb18030 decoder), and the decoded text is returned if the decode met no error. Returns
// the input unchanged otherwise: on any character above U+00FF, on any decoding error or
// cut-off sequence, and on input that is not well-formed UTF-8. Pure; never fails.
std::string fix_encoding(std::string_view utf8_text);

}  // namespace vornelle
