// The commands of the island, its approvals, recap, hooks, agents' hooks, opening sessions and the Codex plan: their
// rows and their bodies, which app/ joins into the one table.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "pages/commands.hpp"

namespace pimu::island {

// The rows, in their order within the table (command_rows.cpp).
[[nodiscard]] std::vector<commands::Row> command_rows();
// The bodies of those rows (commands.cpp).
[[nodiscard]] std::vector<std::pair<std::string_view, commands::Body>> command_bodies();

}  // namespace pimu::island
