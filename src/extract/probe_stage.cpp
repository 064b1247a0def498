#include "extract/probe_stage.h"

namespace vornelle {

void run_probe_stage(const std::string&, bool, bool, Json&) {}

}  // namespace vornelle
