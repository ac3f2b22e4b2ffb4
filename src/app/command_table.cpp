// The rows of the command table, in their fixed order. Each row: name, where the body runs, the
// window guard, the managed states by key, the page values in declaration order, the area whose
// module builds the body, and how the pages' bridge calls it (soft or strict, and the method's name
// where it is not the name in camelCase). app's own rows are here; each subsystem declares its own
// (<subsystem>/command_rows.cpp) and they are joined here in a fixed order. Bodies are plugged in
// separately (command_bodies.cpp), so the rows only change when a command's signature does.
//
// This is the one table of commands: the build writes the pages' bridge list from it
// (pimu_command_list, see command_list.hpp), so adding a command is adding its row to its
// subsystem's rows.
#include <unordered_map>

#include "agent/commands.hpp"
#include "chat/commands.hpp"
#include "integrations/commands.hpp"
#include "island/commands.hpp"
#include "pages/command_rows.hpp"
#include "pages/commands.hpp"
#include "pet/commands.hpp"
#include "phone_link/commands.hpp"
#include "voice/commands.hpp"

namespace pimu::commands {

namespace {

using namespace rows;

std::vector<Row> build() {
    std::vector<Row> joined = {
        {"boot", M, any, S{"shared"}, A{}, area::core},
        {"focus_window", M, any, S{}, A{boolean("focused")}, area::core},
        {"open_url", M, any, S{}, A{text("url")}, area::core},
        {"quit_app", M, any, S{}, A{}, area::core, soft, "quit"},
        {"log_line", M, any, S{}, A{text("message")}, area::core, soft, "log"},
        {"set_paused", M, any, S{}, A{boolean("paused")}, area::core},
        {"open_settings_window", M, any, S{}, A{}, area::core},
        {"tray_icon_shown", T, any, S{}, A{}, area::core},
        {"open_claude_desktop", M, any, S{}, A{}, area::core},
        {"set_system_languages", M, any, S{}, A{text_list("languages")}, area::core},
        {"custom_sounds", M, any, S{}, A{text_list("names")}, area::core},
        {"custom_sound", M, any, S{}, A{text("name")}, area::core},
        {"reveal_sounds_folder", T, any, S{}, A{}, area::core, strict},
        {"reveal_data_folder", T, any, S{}, A{}, area::core, strict},
        {"reload_sounds", M, any, S{}, A{}, area::core},
        {"shortcuts_status", M, any, S{}, A{}, area::core},
        {"shortcuts_suspend", M, any, S{"shared"}, A{boolean("suspended")}, area::core},
        {"shortcuts_desktop_add", T, settings_only, S{}, A{}, area::core, strict},
        {"shortcuts_desktop_remove", T, settings_only, S{}, A{}, area::core, strict},
        {"phone_services_status", M, any, S{"shared"}, A{}, area::core},
        {"secret_set", T, any, S{}, A{text("key"), text("value")}, area::secrets, strict},
        {"secret_clear", T, any, S{}, A{text("key")}, area::secrets, strict},
        {"secret_present", T, any, S{}, A{text("key")}, area::secrets},
        {"secret_store", T, any, S{}, A{}, area::secrets},
        {"save_settings", T, any, S{"shared"}, A{record("settings", "Settings")}, area::settings},
    };
    // Each subsystem's rows, in this order.
    for (auto part : {island::command_rows, chat::command_rows, agent::command_rows, voice::command_rows,
                      phone_link::command_rows, integrations::command_rows, desktop::command_rows}) {
        auto more = part();
        joined.insert(joined.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    return joined;
}

struct Index {
    std::vector<Row> rows = build();
    std::unordered_map<std::string_view, std::size_t> by_name = [this] {
        std::unordered_map<std::string_view, std::size_t> m;
        for (std::size_t i = 0; i < rows.size(); ++i)
            m.emplace(rows[i].name, i);
        return m;
    }();
};

const Index& index() {
    static const Index instance;
    return instance;
}

}  // namespace

const std::vector<Row>& table() {
    return index().rows;
}

const Row* find(std::string_view name) {
    const auto& idx = index();
    auto it = idx.by_name.find(name);
    return it == idx.by_name.end() ? nullptr : &idx.rows[it->second];
}

std::string page_method(const Row& row) {
    if (!row.method.empty())
        return std::string(row.method);
    std::string out;
    bool upper = false;
    for (char c : row.name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

}  // namespace pimu::commands
