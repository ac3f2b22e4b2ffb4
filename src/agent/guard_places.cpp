// The guard with the user's own folders. Kept apart from the rules, which depend on nothing but
// their input (so that they also build alone, for the fuzz target).
#include "agent/guard.hpp"
#include "core/data_dir.hpp"

namespace pimu::agent {

GuardPlaces guard_places() {
    return {home_dir().string(), data_dir().string()};
}

Refusal check_command_safety_common(std::string_view command) {
    return check_command_safety_common(command, guard_places());
}

Refusal check_command_safety(std::string_view command) {
    return check_command_safety(command, guard_places());
}

Refusal check_script_safety(std::string_view script) {
    return check_script_safety(script, guard_places());
}

}  // namespace pimu::agent
