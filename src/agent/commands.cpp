// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "agent/commands.hpp"

#include "agent/agent.hpp"
#include "agent/decisions.hpp"
#include "agent/memory_commands.hpp"
#include "agent/permissions.hpp"
#include "agent/quick.hpp"

namespace pimu::agent {

namespace {

using commands::Call;
using commands::Output;
using commands::Result;

}  // namespace

// Pairs each command name of this subsystem with the code that runs it. Lambdas adapt functions
// that take the app or single arguments to the one shape of a body, and those with nothing to tell
// answer null. The names are the same as in command_rows(), though in another order, so a new
// command needs an entry in both lists.
std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"mac_permissions", [](Call& c) { return Result(Output::json(agent::mac_permissions(c.app()))); }},
        {"mac_open_privacy", [](Call& c) { agent::mac_open_privacy(c.text("kind")); return Result(Output::null()); }},
        {"agent_quick", &agent::quick::agent_quick},
        {"memory_list", &agent::memory::memory_list},
        {"memory_remember", &agent::memory::memory_remember},
        {"memory_delete", &agent::memory::memory_delete},
        {"memory_clear", &agent::memory::memory_clear},
        {"memory_export", &agent::memory::memory_export},
        {"memory_import_preview", &agent::memory::memory_import_preview},
        {"memory_import", &agent::memory::memory_import},
        {"agent_stop", [](Call& c) { agent::stop(c.app()); return Result(Output::null()); }},
        {"approval_decision", [](Call& c) {
            // The argument names have to be the ones the command's row declares, requestId and
            // decision.
            agent::approval_decision(c.app(), c.text("requestId"), c.text("decision"));
            return Result(Output::null());
        }},
    };
    // clang-format on
}

}  // namespace pimu::agent
