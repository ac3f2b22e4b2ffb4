/*
 * Runs the tools that act on the computer, chosen by name. run_computer_tool turns away unknown
 * and chat-level names, then asks one group after the other: tools that need no desktop, calendar
 * tools, screen tools, Spotify and last the table of arms, which work on the Computer state. A
 * group that doesn't know the name answers nothing, and the next one is tried. Arguments are read
 * through small helpers that turn a missing or mistyped member into an empty text, nothing or a
 * fallback.
 */
#include "agent/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/ax.hpp"
#include "agent/executor.hpp"
#include "agent/runners.hpp"
#include "agent/spotify_play.hpp"
#include "agent/tools_apps.hpp"
#include "agent/tools_calendar.hpp"
#include "agent/tools_files.hpp"
#include "agent/tools_screen.hpp"
#include "agent/tools_system.hpp"
#include "agent/web.hpp"
#include "core/app_handle.hpp"
#include "platform/calendar.hpp"
#include "platform/computer.hpp"

namespace pimu::agent {

namespace {

using platform::Computer;

// Null stands for a missing key and for arguments that aren't an object. A member that holds a
// JSON null still gives a pointer, so callers check the type as well. The pointer leads into args
// and must not outlive it.
const Json* member(const Json& args, std::string_view key) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string arg(const Json& args, std::string_view key) {
    return json_str_arg(args, key);
}

// Mute is handled first, and a percent given with it is still applied, so the answer then names
// only the volume. With neither, nothing changes and the current level is read out. {"mute": true}
// answers "Muted.", and {"percent": 140} sets 100.
ToolResult set_volume(Computer& computer, const Json& args) {
    const Json* mute = member(args, "mute");
    std::optional<double> percent = number_arg(args, "percent");
    if (mute && mute->is_boolean()) {
        bool muted = mute->get<bool>();
        if (auto done = computer.set_muted(muted); !done)
            return ToolResult::fail(done.error());
        if (!percent)
            return ToolResult::ok(muted ? "Muted." : "Unmuted.");
    }
    if (percent) {
        // NaN cannot come from JSON; clamping first keeps the rounding within an int.
        int value = static_cast<int>(std::round(std::clamp(*percent, 0.0, 100.0)));
        if (auto done = computer.set_volume(value); !done)
            return ToolResult::fail(done.error());
        return ToolResult::ok(fmt::format("Volume at {}%.", value));
    }
    auto level = computer.volume();
    if (!level)
        return ToolResult::fail(level.error());
    return ToolResult::ok(fmt::format("Volume is at {}%.", *level));
}

ToolResult set_appearance(Computer& computer, const Json& args) {
    std::string mode = arg(args, "mode");
    // A missing or unknown mode toggles, and the answer below then doesn't say which appearance
    // came out, as it isn't known here.
    auto wanted = mode == "dark"    ? platform::Appearance::Dark
                  : mode == "light" ? platform::Appearance::Light
                                    : platform::Appearance::Toggle;
    if (auto done = computer.set_appearance(wanted); !done)
        return ToolResult::fail(done.error());
    return ToolResult::ok(wanted == platform::Appearance::Dark    ? "Dark mode is on."
                          : wanted == platform::Appearance::Light ? "Light mode is on."
                                                                  : "Switched the appearance.");
}

ToolResult play_on_youtube(Computer& computer, const Json& args) {
    std::string query = arg(args, "query");
    if (query.empty())
        return ToolResult::fail("What should play?");
    auto on_path = [&](std::string_view program) { return computer.has_program(program); };
    // This opens the page of results and picks nothing on it, which is why the answer speaks of
    // results and not of playing.
    if (auto done = computer.start(browser_command("default", search_url("youtube", query), on_path)); !done)
        return ToolResult::fail(done.error());
    return ToolResult::ok(fmt::format("Opened YouTube results for “{}”.", query));
}

ToolResult get_selection(const App& app) {
    auto selected = ax::selected_text(app, 6000);
    // A failed read and an empty selection get the same answer, so the model is told what the user
    // has to do in both cases.
    if (!selected || selected->empty())
        return ToolResult::fail("Nothing is selected. Select some text first.");
    return ToolResult::ok(*selected);
}

using Arm = std::function<ToolResult(const App&, Computer&, const Json&)>;

// The name is a view of a string literal in arms(), so it stays valid as long as the program runs.
struct Row {
    std::string_view name;
    Arm arm;
};

// The arms whose bodies exist, in the tool table's order. The others are not built yet.
const std::vector<Row>& arms() {
    // The table is built on the first call, which C++ guards against threads arriving together,
    // and doesn't change afterwards. The lambdas capture nothing, so all a body gets comes in
    // through its parameters.
    static const std::vector<Row> rows = {
        {"open_app", [](const App&, Computer& c, const Json& a) { return mac::open_app(c, arg(a, "name")); }},
        {"set_volume", [](const App&, Computer& c, const Json& a) { return set_volume(c, a); }},
        {"list_open_apps", [](const App&, Computer& c, const Json&) { return mac::list_open_apps(c); }},
        {"focus_app", [](const App&, Computer& c, const Json& a) { return mac::focus_app(c, arg(a, "name")); }},
        {"open_folder", [](const App&, Computer& c, const Json& a) { return mac::open_folder(c, arg(a, "folder")); }},
        {"play_on_youtube", [](const App&, Computer& c, const Json& a) { return play_on_youtube(c, a); }},
        {"system_status", [](const App& app, Computer& c, const Json&) { return mac::system_status(app, c); }},
        {"set_appearance", [](const App&, Computer& c, const Json& a) { return set_appearance(c, a); }},
        {"set_brightness",
         [](const App&, Computer& c, const Json& a) {
             // A missing count, or one that isn't a whole number in the JSON, means two steps; 3.0
             // counts as floating point and gives two as well.
             return mac::set_brightness(c, arg(a, "direction"), integer_arg(a, "steps", 2));
         }},
        {"lock_screen", [](const App&, Computer& c, const Json&) { return mac::lock_screen(c); }},
        {"sleep_display", [](const App&, Computer& c, const Json&) { return mac::sleep_display(c); }},
        {"set_wifi",
         [](const App&, Computer& c, const Json& a) {
             const Json* on = member(a, "on");
             return mac::set_wifi(c, !(on && on->is_boolean() && !on->get<bool>()));
         }},
        {"hide_app", [](const App&, Computer& c, const Json& a) { return mac::hide_app(c, arg(a, "name")); }},
        {"quit_app", [](const App&, Computer& c, const Json& a) { return mac::quit_app(c, arg(a, "name")); }},
        {"list_shortcuts", [](const App&, Computer&, const Json&) { return mac::list_shortcuts(); }},
        {"run_shortcut", [](const App&, Computer&, const Json& a) { return mac::run_shortcut(arg(a, "name")); }},
        {"get_clipboard", [](const App&, Computer& c, const Json&) { return mac::get_clipboard(c); }},
        {"set_clipboard",
         [](const App&, Computer& c, const Json& a) { return mac::set_clipboard(c, raw_str_arg(a, "text")); }},
        {"open_file", [](const App&, Computer& c, const Json& a) { return mac::open_file(c, arg(a, "path")); }},
    };
    return rows;
}

// The arms that need no desktop: the code-running tools, the file search and the selection.
std::optional<ToolResult> run_without_desktop(const App& app, std::string_view name, const Json& args) {
    if (name == "get_selection")
        return get_selection(app);
    if (name == "find_files")
        return mac::find_files(arg(args, "query"));
    if (name == "run_shell")
        return mac::run_shell(arg(args, "command"));
    // The script is taken untrimmed, the same way card_text shows it, so what runs is the text the
    // user saw.
    if (name == "run_applescript")
        return mac::run_applescript(raw_str_arg(args, "script"));
    // Nothing means that the name belongs to another group. A failed result is different: it is an
    // answer and ends the search.
    return std::nullopt;
}

// The notes, reminders, events and the brief: the calendar store, not the desktop's windows.
std::optional<ToolResult> run_calendar_tool(const App& app, std::string_view name, const Json& args) {
    // Notes don't use the Calendar state, so this tool is answered before that state is fetched.
    if (name == "create_note")
        return mac::create_note(arg(args, "title"), raw_str_arg(args, "body"));
    // Other names leave before the state is fetched, and the last return can then only mean
    // daily_brief. A new calendar tool needs its name in this test as well as a branch below, or
    // it never gets there.
    if (name != "create_reminder" && name != "create_event" && name != "daily_brief")
        return std::nullopt;
    // The local holds on to the calendar while the body works with the plain pointer taken from
    // it.
    auto calendar = app.state<platform::Calendar>();
    if (name == "create_reminder")
        return mac::create_reminder(calendar.get(), arg(args, "title"), arg(args, "due"));
    if (name == "create_event")
        return mac::create_event(calendar.get(), arg(args, "title"), arg(args, "start"),
                                 integer_arg(args, "minutes", 60));
    return mac::daily_brief(calendar.get());
}

}  // namespace

bool is_chat_level_tool(std::string_view name) {
    // The size is written out, so a new name means raising it too. default_tool_runner uses the
    // same list to answer for these tools.
    static constexpr std::array<std::string_view, 7> names = {"remember", "remember_last", "recall",       "forget",
                                                              "open_url", "search_web",    "media_control"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Only real JSON numbers count: a quoted "50" or a boolean gives nothing.
std::optional<double> number_arg(const Json& args, std::string_view key) {
    const Json* m = member(args, key);
    if (!m || !m->is_number())
        return std::nullopt;
    return m->get<double>();
}

std::int64_t integer_arg(const Json& args, std::string_view key, std::int64_t fallback) {
    const Json* m = member(args, key);
    if (!m)
        return fallback;
    // This test has to come before the one for integers, which is true for unsigned numbers as
    // well. In the other order a value above the signed range, such as 9223372036854775808, would
    // turn negative instead of giving the fallback.
    if (m->is_number_unsigned()) {
        auto u = m->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? fallback
                                                                                        : static_cast<std::int64_t>(u);
    }
    if (m->is_number_integer())
        return m->get<std::int64_t>();
    return fallback;
}

// For texts whose blanks and line breaks belong to what the tool receives; json_str_arg is the
// reader that trims.
std::string raw_str_arg(const Json& args, std::string_view key) {
    const Json* m = member(args, key);
    return m && m->is_string() ? m->get<std::string>() : std::string();
}

ToolResult run_computer_tool(const App& app, std::string_view name, const Json& args) {
    // The chat's own tools have no arm here, so even those that find_tool knows get the same
    // answer as an unknown name.
    if (!find_tool(name) || is_chat_level_tool(name))
        return ToolResult::fail(fmt::format("There is no tool named {}.", name));
    if (auto answer = run_without_desktop(app, name, args))
        return *answer;
    if (auto answer = run_calendar_tool(app, name, args))
        return *answer;
    if (auto answer = run_screen_tool(app, name, args))
        return *answer;
    // This one takes the app and not a Computer, so it is handled ahead of the table, whose arms
    // need a desktop.
    if (name == "spotify_play")
        return ax::spotify_play(app, arg(args, "query"));
    for (const auto& row : arms()) {
        if (row.name != name)
            continue;
        // The desktop is fetched only once a row matches, so a tool without a body is reported as
        // not built and not as lacking a desktop.
        auto computer = app.state<Computer>();
        if (!computer)
            return ToolResult::fail("There is no desktop to act on.");
        return row.arm(app, *computer, args);
    }
    // Reached by a name that find_tool knows but that no group and no row answers.
    return ToolResult::fail(fmt::format("{} is not built yet", name));
}

}  // namespace pimu::agent
