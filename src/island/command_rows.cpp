// The command rows of the island, its approvals, recap, hooks, agents' hooks, opening sessions and the Codex plan, in
// their order within the table (see pages/command_rows.hpp). Built alone into the program that writes the pages' bridge
// list.
#include "island/commands.hpp"

#include "pages/command_rows.hpp"

namespace pimu::island {

// Every name listed here has an entry of the same name in command_bodies() of commands.cpp. Both
// lists hold the same 36 names but in different orders: approval_ack comes first here and stands
// after codex_plan_usage there. So the two are paired by name and not by position, and a command
// that is added, renamed or dropped has to change in both. The order of these rows is the one the
// header promises for the table, so a new row goes beside its own area instead of at the end.
std::vector<commands::Row> command_rows() {
    using namespace commands::rows;
    // The argument names are the keys the bodies read: hand_bar_over lists "bar" and "turn", and
    // its body calls c.value("bar") and c.integer("turn"), so a new name or kind here needs the
    // same change there. An argument marked optional has to be asked for first, as set_island_rect
    // does with c.has("radius"). "shared" stands in just the five rows whose bodies here reach the
    // Shared state, two of them through record_choice. The last string of the two vscode rows
    // keeps the capitals of "VSCode", which the underscored name doesn't carry.
    return {
        {"approval_ack", M, any, S{}, A{text("requestId")}, area::approvals},
        {"approval_answer", M, any, S{}, A{text("requestId"), object("answers")}, area::approvals},
        {"approval_decline", M, any, S{}, A{text("requestId")}, area::approvals},
        {"recap_history", M, any, S{"store"}, A{integer("since")}, area::recap},
        {"recap_prefs", M, any, S{"store"}, A{}, area::recap},
        {"recap_set_enabled", M, any, S{"store"}, A{boolean("enabled")}, area::recap},
        {"recap_set_hide_projects", M, any, S{"store"}, A{boolean("hide")}, area::recap},
        {"recap_mark_shown", M, any, S{"store"}, A{text("week")}, area::recap},
        {"recap_clear", M, any, S{"store"}, A{}, area::recap},
        {"recap_save_png", T, any, S{"store"}, A{text("data"), text("week")}, area::recap, strict},
        {"recap_copy_png", T, any, S{}, A{text("data")}, area::recap, strict},
        {"recap_reveal_saved", T, any, S{"store"}, A{}, area::recap, strict},
        {"notch_info", T, any, S{}, A{}, area::windows},
        {"hooks_status", M, any, S{}, A{}, area::hooks},
        {"hooks_preview", M, any, S{}, A{boolean("install")}, area::hooks, strict},
        {"hooks_apply", T, any, S{"shared"}, A{boolean("install"), text("fingerprint")}, area::hooks, strict},
        {"status_line_preview", M, any, S{}, A{boolean("install")}, area::hooks, strict},
        {"status_line_apply", T, any, S{"shared"}, A{boolean("install"), text("fingerprint")}, area::hooks, strict},
        {"agent_hooks_status", M, any, S{}, A{}, area::agent_hooks},
        {"agent_hooks_list", M, any, S{}, A{}, area::agent_hooks},
        {"agent_hooks_preview", M, any, S{}, A{text("agent"), boolean("install")}, area::agent_hooks, strict},
        {"agent_hooks_apply", T, any, S{}, A{text("agent"), boolean("install"), text("fingerprint")}, area::agent_hooks,
         strict},
        {"set_collapsed", M, any, S{"shared"}, A{boolean("collapsed")}, area::island},
        {"reposition", M, any, S{"shared"}, A{}, area::island},
        {"set_island_rect", M, any, S{"shared"},
         A{number("x"), number("y"), number("width"), number("height"), optional(number("radius"))}, area::island},
        {"list_monitors", M, any, S{}, A{}, area::island},
        {"hand_bar_over", M, any, S{}, A{object("bar"), integer("turn")}, area::island},
        {"take_bar_back", M, any, S{}, A{integer("turn")}, area::island},
        {"show_bar_page", M, any, S{}, A{integer("turn")}, area::island},
        {"bar_page_drew", M, any, S{}, A{integer("turn")}, area::island},
        {"renew_page", M, any, S{}, A{integer("turn"), integer("received"), object("carried")}, area::island},
        {"carried_over", M, any, S{}, A{}, area::island},
        {"open_session", T, any, S{}, A{optional(text("sessionId")), optional(text("path"))}, area::opening, strict},
        {"open_in_vscode", T, any, S{}, A{optional(text("path"))}, area::opening, strict, "openInVSCode"},
        {"open_file_in_vscode", T, any, S{}, A{text("path")}, area::opening, strict, "openFileInVSCode"},
        {"codex_plan_usage", T, any, S{}, A{}, area::codex_plan},
    };
}

}  // namespace pimu::island
