#pragma once

#include <string>
#include <string_view>

namespace vornelle {

// Returns the lower-cased extension of the path's last component, or "" when it has none or
// the extension is not valid UTF-8.
std::string write_extension(std::string_view path);

}  // namespace vornelle
