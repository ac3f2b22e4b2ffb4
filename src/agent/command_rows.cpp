// The command rows of the computer-use agent, its approvals, memory and the desktop permissions it needs, in their
// order within the table (see pages/command_rows.hpp). Built alone into the program that writes the pages' bridge list.
#include "agent/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::agent {

std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    return {
        {"approval_decision", M, any, S{}, A{text("requestId"), text("decision")}, area::agent},
        {"mac_permissions", M, any, S{}, A{}, area::windows},
        {"mac_open_privacy", M, any, S{}, A{text("kind")}, area::windows},
        {"agent_quick", T, any, S{}, A{text("text")}, area::agent},
        {"agent_stop", M, any, S{}, A{}, area::agent},
        {"memory_list", T, any, S{}, A{}, area::agent},
        {"memory_remember", T, any, S{}, A{text("text")}, area::agent, strict},
        {"memory_delete", T, any, S{}, A{integer("index")}, area::agent, strict},
        {"memory_clear", T, any, S{}, A{}, area::agent, strict},
        {"memory_export", T, any, S{}, A{}, area::agent},
        {"memory_import_preview", T, any, S{}, A{text("text"), text("source")}, area::agent},
        {"memory_import", T, any, S{}, A{text("text"), text("source")}, area::agent, strict},
    };
}

}  // namespace pimu::agent
