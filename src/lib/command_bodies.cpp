// The one list of command bodies. A command whose name is not listed here answers
// "<name> is not built yet".
//
// To plug in a body:
//   1. In your module, write   commands::Result my_command(commands::Call& call);
//      Read page values with call.text("key"), call.boolean("key"), call.number("key"),
//      call.integer("key"), call.text_list("key"), call.value("key") (raw JSON), call.has("key")
//      for optional ones, and states with call.state<Shared>("shared"). Answer with
//      commands::Output::null(), Output::json(value) or Output::bytes(raw), or fail with
//      std::unexpected("the error text").
//   2. Add one line below: {"my_command", &my_module::my_command},
// The window guard, the decoding and the thread are the table's business; a body never repeats them.
// A state key the row declares must be registered once at start-up (commands::register_state<T>).
#include "lib/command_bodies.hpp"

#include "agent/agent.hpp"
#include "agent/mod.hpp"
#include "chat.hpp"
#include "files.hpp"
#include "lib/core_commands.hpp"
#include "secrets.hpp"
#include "shortcuts.hpp"
#include "tray.hpp"

namespace pimu::commands {

namespace {

// Adapts a module function that answers JSON or an error text to a body.
Result answer(std::expected<json::Json, std::string> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return Output::json(*r);
}

}  // namespace

std::vector<std::pair<std::string_view, Body>> built_bodies() {
    // One line per body, so additions from several modules merge cleanly.
    // clang-format off
    return {
        {"log_line", &core_commands::log_line},
        {"set_paused", &core_commands::set_paused},
        {"custom_sounds", &core_commands::custom_sounds},
        {"custom_sound", &core_commands::custom_sound},
        {"reload_sounds", &core_commands::reload_sounds},
        {"open_settings_window", [](Call& c) { tray::show_settings_window(c.app()); return Result(Output::null()); }},
        {"shortcuts_status", [](Call& c) { return Result(Output::json(shortcuts::status_json(shortcuts::status_snapshot(c.app())))); }},
        {"secret_set", [](Call& c) { return answer(secrets::secret_set(c.app(), c.text("key"), c.text("value"))); }},
        {"secret_clear", [](Call& c) { return answer(secrets::secret_clear(c.app(), c.text("key"))); }},
        {"secret_present", [](Call& c) { return answer(secrets::secret_present(c.text("key"))); }},
        {"chats_list", &chat::chats_list},
        {"chat_open", &chat::chat_open},
        {"chat_delete", &chat::chat_delete},
        {"chats_delete_all", &chat::chats_delete_all},
        {"chat_reset", &chat::chat_reset},
        {"chat_stop", &chat::chat_stop},
        {"chat_send", &chat::chat_send},
        {"ingest_file", &files::ingest_file},
        {"agent_stop", [](Call& c) { agent::stop(&c.app()); return Result(Output::null()); }},
        {"approval_decision", [](Call& c) {
            agent::approval_decision(c.app(), c.text("requestId"), c.text("decision"));
            return Result(Output::null());
        }},
    };
    // clang-format on
}

}  // namespace pimu::commands
