// The one list of command bodies: app's own below, joined with the bodies each subsystem declares
// (<subsystem>/commands.cpp). A command whose name is listed nowhere answers "<name> is not built yet".
//
// To plug in a body:
//   1. In your module, write   commands::Result my_command(commands::Call& call);
//      Read page values with call.text("key"), call.boolean("key"), call.number("key"),
//      call.integer("key"), call.text_list("key"), call.value("key") (raw JSON), call.has("key")
//      for optional ones, and states with call.state<Shared>("shared"). Answer with
//      commands::Output::null(), Output::json(value) or Output::bytes(raw), or fail with
//      std::unexpected("the error text").
//   2. Add one line to your subsystem's list (<subsystem>/commands.cpp):
//      {"my_command", &my_module::my_command},
// The window guard, the decoding and the thread are the table's business; a body never repeats them.
// A state key the row declares must be registered once at start-up
// (commands::register_state<T>(states, key)).
#include "pages/commands.hpp"

#include "agent/commands.hpp"
#include "app/core_commands.hpp"
#include "chat/commands.hpp"
#include "core/secrets.hpp"
#include "integrations/commands.hpp"
#include "integrations/pollers.hpp"
#include "island/commands.hpp"
#include "pages/shortcuts.hpp"
#include "pages/tray.hpp"
#include "pet/commands.hpp"
#include "phone_link/commands.hpp"
#include "voice/commands.hpp"

namespace pimu::commands {

std::vector<std::pair<std::string_view, Body>> built_bodies() {
    // One line per body, so additions from several modules merge cleanly.
    // clang-format off
    std::vector<std::pair<std::string_view, Body>> bodies = {
        {"boot", &core_commands::boot},
        {"focus_window", &core_commands::focus_window},
        {"open_url", &core_commands::open_url},
        {"quit_app", &core_commands::quit_app},
        {"log_line", &core_commands::log_line},
        {"set_paused", &core_commands::set_paused},
        {"open_claude_desktop", &core_commands::open_claude_desktop},
        {"set_system_languages", &core_commands::set_system_languages},
        {"custom_sounds", &core_commands::custom_sounds},
        {"custom_sound", &core_commands::custom_sound},
        {"reveal_sounds_folder", &core_commands::reveal_sounds_folder},
        {"reveal_data_folder", &core_commands::reveal_data_folder},
        {"reload_sounds", &core_commands::reload_sounds},
        {"shortcuts_suspend", &core_commands::shortcuts_suspend},
        {"shortcuts_desktop_add", &core_commands::shortcuts_desktop_add},
        {"shortcuts_desktop_remove", &core_commands::shortcuts_desktop_remove},
        {"phone_services_status", &core_commands::phone_services_status},
        {"save_settings", &core_commands::save_settings},
        {"open_settings_window", [](Call& c) { tray::show_settings_window(c.app()); return Result(Output::null()); }},
        {"tray_icon_shown", [](Call& c) { return Result(Output::json(tray::icon_shown(c.app()))); }},
        {"shortcuts_status", [](Call& c) { return Result(Output::json(shortcuts::status_json(shortcuts::status_snapshot(c.app())))); }},
        // A key stored or cleared may open or close a poller's gate.
        {"secret_set", [](Call& c) { auto r = secrets::secret_set(c.app(), c.text("key"), c.text("value")); integrations::gates_changed(c.app()); return answer(std::move(r)); }},
        {"secret_clear", [](Call& c) { auto r = secrets::secret_clear(c.app(), c.text("key")); integrations::gates_changed(c.app()); return answer(std::move(r)); }},
        {"secret_present", [](Call& c) { return answer(secrets::secret_present(c.app(), c.text("key"))); }},
        {"secret_store", [](Call& c) { return answer(secrets::secret_store(c.app())); }},
    };
    // clang-format on
    // Each subsystem's bodies.
    for (auto part : {island::command_bodies, chat::command_bodies, agent::command_bodies, voice::command_bodies,
                      phone_link::command_bodies, integrations::command_bodies, desktop::command_bodies}) {
        auto more = part();
        bodies.insert(bodies.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return bodies;
}

}  // namespace pimu::commands
