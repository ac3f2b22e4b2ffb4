// The command bodies of this subsystem, one line each (the recipe is in app/command_bodies.cpp).
#include "island/commands.hpp"

#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/shared.hpp"
#include "island/agents.hpp"
#include "island/codex_plan.hpp"
#include "island/compact_bar.hpp"
#include "island/hooks.hpp"
#include "island/island.hpp"
#include "island/opening.hpp"
#include "island/pipe.hpp"
#include "island/recap_commands.hpp"
#include "pages/settings_events.hpp"

namespace pimu::island {

namespace {

using commands::answer;
using commands::Call;
using commands::Output;
using commands::Result;

// Records the user's choice in the live settings: sets the keys under the settings lock, saves
// the file while holding it (a failure is logged and the command goes on), then announces the
// copy to every page after the lock is released.
hooks::RecordChoice record_choice(const Call& call) {
    // The lambda holds its own copy of what call.app() gives and no reference to the call, so it
    // can be run after this function has returned. It is mutable because a captured copy would
    // otherwise be const inside the body.
    return [app = call.app()](const std::vector<std::pair<std::string, bool>>& keys) mutable {
        auto shared = app.state<Shared>();
        // Without the shared state there is nothing to record into, so the choice is dropped
        // without an error and the command that asked goes on.
        if (!shared)
            return;
        // Declared outside the locked block so that the settings outlive the lock and can be
        // announced after it.
        settings::Settings copy;
        {
            auto live = shared->lock_settings();
            // The settings go through JSON because the keys arrive as text: a pair such as
            // {"some_key", true} overwrites or adds that one member, and all the others keep their
            // present values.
            auto doc = settings::settings_to_json(*live);
            for (const auto& [key, value] : keys)
                doc[key] = value;
            // Reading the document back checks it as a whole. If it is refused, the live settings
            // stay as they were, and the steps below save and announce those.
            if (auto changed = settings::read_settings(doc))
                *live = std::move(*changed);
            // Settings and generation are taken together under the lock, so the number handed to
            // the save belongs to exactly these contents.
            auto snap = live.snapshot();
            if (auto saved = settings::save_settings_file(snap.settings, snap.generation); !saved)
                append_log("could not save settings: " + saved.error());
            // Moved out only now, since the save above still reads snap.settings.
            copy = std::move(snap.settings);
        }
        settings::emit_settings_changed(app, std::move(copy));
    };
}

std::string screen_of(const Call& call) {
    // Reads a snapshot, so the caller gets its own string and holds no part of the settings while
    // the island moves. The name "shared" is the one given in the rows of the commands that call
    // this.
    return call.state<Shared>("shared")->snapshot().settings.screen;
}

}  // namespace

// Commands whose functions already take a Call and give a Result are listed by address. The others
// are small lambdas that unpack the arguments by name and wrap the outcome: answer() for the
// approvals and hooks, Output::json for values, Output::null for calls that return nothing. The
// lambdas capture nothing, so each call depends only on the Call it is given.
std::vector<std::pair<std::string_view, commands::Body>> command_bodies() {
    // clang-format off
    return {
        {"recap_history", &recap::recap_history},
        {"recap_prefs", &recap::recap_prefs},
        {"recap_set_enabled", &recap::recap_set_enabled},
        {"recap_set_hide_projects", &recap::recap_set_hide_projects},
        {"recap_mark_shown", &recap::recap_mark_shown},
        {"recap_clear", &recap::recap_clear},
        {"recap_save_png", &recap::recap_save_png},
        {"recap_copy_png", &recap::recap_copy_png},
        {"recap_reveal_saved", &recap::recap_reveal_saved},
        {"open_session", &opening::open_session},
        {"open_in_vscode", &opening::open_in_vscode},
        {"open_file_in_vscode", &opening::open_file_in_vscode},
        {"codex_plan_usage", &codex_plan::codex_plan_usage},
        {"approval_ack", [](Call& c) { return answer(pipe::approval_ack(c.app(), c.text("requestId"))); }},
        {"approval_decline", [](Call& c) { return answer(pipe::approval_decline(c.app(), c.text("requestId"))); }},
        {"approval_answer", [](Call& c) { return answer(pipe::approval_answer(c.app(), c.text("requestId"), c.value("answers"))); }},
        {"hooks_status", [](Call&) { return answer(hooks::hooks_status()); }},
        {"hooks_preview", [](Call& c) { return answer(hooks::hooks_preview(c.boolean("install"))); }},
        {"hooks_apply", [](Call& c) { return answer(hooks::hooks_apply(c.boolean("install"), c.text("fingerprint"), record_choice(c))); }},
        {"status_line_preview", [](Call& c) { return answer(hooks::status_line_preview(c.boolean("install"))); }},
        {"status_line_apply", [](Call& c) { return answer(hooks::status_line_apply(c.boolean("install"), c.text("fingerprint"), record_choice(c))); }},
        {"agent_hooks_list", [](Call&) { return answer(agents::agent_hooks_list()); }},
        {"agent_hooks_status", [](Call&) { return answer(agents::agent_hooks_status()); }},
        {"agent_hooks_preview", [](Call& c) { return answer(agents::agent_hooks_preview(c.text("agent"), c.boolean("install"))); }},
        {"agent_hooks_apply", [](Call& c) { return answer(agents::agent_hooks_apply(c.text("agent"), c.boolean("install"), c.text("fingerprint"))); }},
        {"list_monitors", [](Call& c) { return Result(Output::json(island::list_monitors(c.app().shell()))); }},
        {"notch_info", [](Call& c) { return Result(Output::json(island::notch_info(c.app().shell()))); }},
        {"set_collapsed", [](Call& c) {
             island::set_collapsed(c.app().shell(), *c.state<Shared>("shared")->island(), screen_of(c), c.boolean("collapsed"));
             return Result(Output::null()); }},
        {"reposition", [](Call& c) {
             island::reposition(c.app().shell(), *c.state<Shared>("shared")->island(), screen_of(c));
             return Result(Output::null()); }},
        {"hand_bar_over", [](Call& c) {
             // The answer is a plain JSON true or false. The turn goes on as an unsigned number,
             // as in the other bar commands, and is not checked here.
             return Result(Output::json(island::hand_bar_over(c.app().shell(), c.value("bar"), static_cast<unsigned>(c.integer("turn"))))); }},
        {"take_bar_back", [](Call& c) {
             return Result(Output::json(island::take_bar_back(c.app().shell(), static_cast<unsigned>(c.integer("turn"))))); }},
        {"show_bar_page", [](Call& c) {
             island::show_bar_page(c.app().shell(), static_cast<unsigned>(c.integer("turn")));
             return Result(Output::null()); }},
        {"renew_page", [](Call& c) {
             // "received" is widened to 64 bits while the turn stays an unsigned int, matching the
             // parameters of renew_page.
             return Result(Output::json(island::renew_page(c.app().shell(), static_cast<unsigned>(c.integer("turn")),
                                                           static_cast<std::uint64_t>(c.integer("received")), c.value("carried")))); }},
        {"carried_over", [](Call& c) { return Result(Output::json(island::carried_over(c.app().shell()))); }},
        {"bar_page_drew", [](Call& c) {
             island::bar_page_drew(c.app().shell(), static_cast<unsigned>(c.integer("turn")));
             return Result(Output::null()); }},
        {"set_island_rect", [](Call& c) {
             island::IslandRect rect{c.number("x"), c.number("y"), c.number("width"), c.number("height")};
             // Left empty when the page sends no radius, which keeps "not given" apart from a
             // radius of 0.
             std::optional<double> radius;
             if (c.has("radius"))
                 radius = c.number("radius");
             island::set_island_rect(c.app().shell(), *c.state<Shared>("shared")->island(), rect, radius);
             return Result(Output::null()); }},
    };
    // clang-format on
}

}  // namespace pimu::island
