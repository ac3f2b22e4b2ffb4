// The bodies the command table starts with; see command_bodies.cpp.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "app/commands.hpp"

namespace pimu::commands {

[[nodiscard]] std::vector<std::pair<std::string_view, Body>> built_bodies();

}  // namespace pimu::commands
