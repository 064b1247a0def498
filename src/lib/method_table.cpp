/*
 * Finds the handler for a method name by a linear search of a constant table that pairs names with
 * function pointers.
 */
#include "lib/method_table.h"

#include <array>
#include <utility>

#include "extract/extract_metadata.h"
#include "settings/host_queries.h"
#include "stream/stream_url.h"
#include "write/write_metadata.h"

namespace vornelle {
namespace {

MethodResult garbage_collect(const Json&) { return Json::object(); }

// The count is part of the type: one entry more than it does not compile, while a count set too
// high adds empty names with null handlers.
constexpr std::array<std::pair<std::string_view, MethodHandler>, 9> kMethods{{
    {"initialize", initialize},
    {"configure", configure},
    {"detect", detect},
    {"get_metadata_read_size", get_metadata_read_size},
    {"get_decryption_plan", get_decryption_plan},
    {"garbage_collect", garbage_collect},
    {"extract_metadata", extract_metadata},
    {"write_metadata", write_metadata},
    {"get_stream_url", get_stream_url},
}};

}  // namespace

MethodHandler find_method(std::string_view name) {
  for (const auto& [method, handler] : kMethods) {
    if (method == name) return handler;
  }
  return nullptr;
}

}  // namespace vornelle
