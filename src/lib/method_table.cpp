#include "lib/method_table.h"

#include <array>
#include <utility>

#include "settings/host_queries.h"

namespace vornelle {
namespace {

MethodResult garbage_collect(const Json&) { return Json::object(); }

constexpr std::array<std::pair<std::string_view, MethodHandler>, 6> kMethods{{
    {"initialize", initialize},
    {"configure", configure},
    {"detect", detect},
    {"get_metadata_read_size", get_metadata_read_size},
    {"get_decryption_plan", get_decryption_plan},
    {"garbage_collect", garbage_collect},
}};

}  // namespace

MethodHandler find_method(std::string_view name) {
  for (const auto& [method, handler] : kMethods) {
    if (method == name) return handler;
  }
  return nullptr;
}

}  // namespace vornelle
