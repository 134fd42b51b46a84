#pragma once
// The boxes that the stand-in executor and the stage runner print, as expected texts for tests.
// Header-only: a test that includes it links the emit library already.

#include "norvane/workflow/emit.hpp"

#include <optional>
#include <sstream>
#include <string>

namespace norvane::testing {

inline std::string stage_box(int num, int total, const std::string& title, const std::string& fragment,
                             const std::optional<std::string>& next) {
    std::ostringstream out;
    workflow::emit_stage(num, total, title, "Load the prompt fragment '" + fragment + "' and follow its instructions.",
                         next, std::nullopt, Value(), out);
    return out.str();
}

inline std::string error_box(const std::string& type, const std::string& message, const std::string& recovery) {
    std::ostringstream out;
    workflow::emit_error(type, message, recovery, std::nullopt, out);
    return out.str();
}

}  // namespace norvane::testing
