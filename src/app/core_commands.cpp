/*
 * Carries out the core's page requests, from start-up data to log lines and replacement sounds. A
 * body reads its values from the Call, acts through the shell, the managed states or another
 * module, and answers with JSON, raw bytes, null or error text. Settings come from a snapshot of
 * the Shared state, so a body works on its own copy. Replacement sounds take two steps that share
 * find_custom_sound: custom_sounds tells the page which names have a file, and custom_sound hands
 * over the bytes of one.
 */
#include "app/core_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "chat/chat.hpp"
#include "core/data_dir.hpp"
#include "core/flags.hpp"
#include "core/i18n.hpp"
#include "core/log.hpp"
#include "core/shared.hpp"
#include "core/sys.hpp"
#include "integrations/pollers.hpp"
#include "island/hooks.hpp"
#include "island/island.hpp"
#include "pages/events.hpp"
#include "pages/shortcuts.hpp"
#include "pages/tray.hpp"
#include "phone_link/phone_link.hpp"
#include "platform/desktop_layer.hpp"
#include "platform/opener.hpp"
#include "platform/tray.hpp"

namespace pimu::core_commands {
namespace {

// Accepts 1 to 32 letters a-z. Without dots or slashes, a name cannot lead out of the folder it is
// joined to: "done" passes, "../x" and "Done" do not.
bool valid_sound_name(std::string_view name) {
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name)
        if (c < 'a' || c > 'z')
            return false;
    return true;
}

// Creates the folder (an error is ignored) and hands it to the desktop's opener.
commands::Result reveal(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!platform::open_path_answered(folder.string()))
        return std::unexpected(platform::nothing_answered(folder.string()));
    return commands::Output::null();
}

// Divides the display's position and size by its scale, so 3840x2160 at scale 2 is reported as
// 1920x1080. With no window system or no display picked, the answer is 1920x1080 at the origin
// with scale 1. A scale of zero or less counts as 1, which also keeps the division sound.
nlohmann::ordered_json boot_screen(platform::Shell& shell, std::string_view setting) {
    nlohmann::ordered_json screen = nlohmann::ordered_json::object();
    std::optional<platform::Display> display;
    if (auto* windows = shell.windows())
        display = island::pick_screen(*windows, setting);
    double scale = display && display->scale > 0 ? display->scale : 1.0;
    screen["x"] = display ? display->x / scale : 0.0;
    screen["y"] = display ? display->y / scale : 0.0;
    screen["width"] = display ? display->width / scale : 1920.0;
    screen["height"] = display ? display->height / scale : 1080.0;
    screen["scale"] = scale;
    return screen;
}

}  // namespace

void prewarm_if_claude_code(const App& app, const settings::Settings& s) {
    if (s.chatProvider == "claude-code")
        chat::prewarm_claude_code(app, chat::resolve_chat_model(chat::chat_settings(s), "claude-code"));
}

std::filesystem::path sounds_dir() {
    return data_dir() / "sounds";
}

std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& folder, std::string_view name) {
    if (!valid_sound_name(name))
        return std::nullopt;
    for (std::string_view ext : sound_extensions) {
        auto path = folder / (std::string(name) + "." + std::string(ext));
        struct stat st {};
        // stat looks through links, so a link to a regular file counts, while a folder, a FIFO or
        // a dangling link is passed over.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        auto size = static_cast<std::uintmax_t>(st.st_size);
        // An empty or oversized file does not end the search: with an empty done.wav beside a good
        // done.mp3, the mp3 is returned.
        if (size >= 1 && size <= max_sound_bytes)
            return path;
    }
    return std::nullopt;
}

commands::Result boot(commands::Call& call) {
    const App& app = call.app();
    auto copy = call.state<Shared>("shared")->snapshot().settings;
    prewarm_if_claude_code(app, copy);
    // What the Claude Code settings file holds right now; the live record is left as it is.
    auto inspected = hooks::inspect_claude_settings();
    // A missing or non-boolean entry leaves the value from the settings standing; the same holds
    // for the plan relay below.
    if (auto it = inspected.find("installed"); it != inspected.end() && it->is_boolean())
        copy.hooksInstalled = it->get<bool>();
    if (auto it = inspected.find("planRelayInstalled"); it != inspected.end() && it->is_boolean())
        copy.planRelayInstalled = it->get<bool>();
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["settings"] = settings::settings_to_json(copy);
    out["screen"] = boot_screen(app.shell(), copy.screen);
    out["version"] = "1.0.0";
    out["hookPath"] = hooks::hook_path().string();
    // A layer surface's page hears the pointer itself; elsewhere the island's watcher reports it.
    auto* layer = dynamic_cast<platform::DesktopLayer*>(app.shell().windows());
    // False only when the windows are a desktop layer that holds the island. Without any windows
    // the cast gives null and the answer is true.
    out["cursorPoll"] = !(layer && layer->on_desktop_layer(island::window_label));
    return commands::Output::json(out);
}

// False gives the island's keyboard back, which is done only where the windows are a desktop
// layer. True asks for focus, provided the AppControl state is registered and has the island
// window. The answer is null either way, so the page does not learn whether focus was gained.
commands::Result focus_window(commands::Call& call) {
    if (!call.boolean("focused")) {
        if (auto* layer = dynamic_cast<platform::DesktopLayer*>(call.app().shell().windows()))
            layer->release_keyboard("island");
        return commands::Output::null();
    }
    auto control = call.app().state<platform::AppControl>();
    if (control && control->has_window("island")) {
        // Asked twice: a window manager may let the first request only raise the window.
        (void)control->focus("island");
        (void)control->focus("island");
    }
    return commands::Output::null();
}

commands::Result open_url(commands::Call& call) {
    platform::open_web_url(call.text("url"));
    return commands::Output::null();
}

commands::Result quit_app(commands::Call& call) {
    // The state is null when none is registered; the shell is then told to quit directly.
    if (auto control = call.app().state<platform::AppControl>())
        control->exit(0);
    else
        call.app().shell().quit();
    return commands::Output::null();
}

commands::Result open_claude_desktop(commands::Call&) {
    // The Claude desktop application does not exist on this system: nothing can be started.
    return commands::Output::json(false);
}

commands::Result set_system_languages(commands::Call& call) {
    if (i18n::set_system_languages(call.text_list("languages")))
        tray::apply_language(call.app());
    return commands::Output::null();
}

commands::Result reveal_sounds_folder(commands::Call&) {
    // The data folder stays private when the sounds folder is its first content.
    (void)ensure_private_dir(data_dir());
    return reveal(sounds_dir());
}

commands::Result reveal_data_folder(commands::Call&) {
    (void)ensure_private_dir(data_dir());
    return reveal(data_dir());
}

// Resuming reads the bindings from the settings at that moment, so a change saved during the
// suspension takes effect.
commands::Result shortcuts_suspend(commands::Call& call) {
    if (call.boolean("suspended")) {
        shortcuts::unregister_all(call.app());
    } else {
        auto bindings = call.state<Shared>("shared")->snapshot().settings.shortcuts;
        shortcuts::apply(call.app(), bindings);
    }
    return commands::Output::null();
}

commands::Result shortcuts_desktop_add(commands::Call& call) {
    if (auto added = shortcuts::add_desktop_bindings(call.app()); !added)
        return std::unexpected(i18n::translate(added.error()));
    return commands::Output::null();
}

commands::Result shortcuts_desktop_remove(commands::Call& call) {
    if (auto removed = shortcuts::remove_desktop_bindings(call.app()); !removed)
        return std::unexpected(i18n::translate(removed.error()));
    return commands::Output::null();
}

commands::Result phone_services_status(commands::Call& call) {
    auto chosen = call.state<Shared>("shared")->snapshot().settings.phoneServices;
    return commands::Output::json(phone_link::services_answer(phone_link::known_services(chosen)));
}

commands::Result log_line(commands::Call& call) {
    append_log("ui  " + call.text("message"));
    return commands::Output::null();
}

commands::Result set_paused(commands::Call& call) {
    // Stored before the gates are told, so that whatever reads the flag in response sees the new
    // value.
    PAUSED.store(call.boolean("paused"));
    integrations::gates_changed(call.app());
    return commands::Output::null();
}

// Answers the names that have a usable file, in the order asked; a name given twice comes back
// twice. Each name is moved into the answer only after its lookup, which still needs the text.
commands::Result custom_sounds(commands::Call& call) {
    auto folder = sounds_dir();
    auto kept = nlohmann::ordered_json::array();
    for (auto& name : call.text_list("names"))
        if (find_custom_sound(folder, name))
            kept.push_back(std::move(name));
    return commands::Output::json(kept);
}

// Looks the file up afresh, since it may have gone or changed since custom_sounds named it. The
// size limit is handed to the read as well, because the file can grow after the lookup has
// measured it.
commands::Result custom_sound(commands::Call& call) {
    auto name = call.text("name");
    auto path = find_custom_sound(sounds_dir(), name);
    if (!path)
        return std::unexpected("no custom sound for " + name);
    // A sound may be a link to the user's own file; a FIFO put there since the look is not waited on.
    auto bytes = read_file(*path, max_sound_bytes, Links::Follow);
    if (!bytes)
        return std::unexpected(bytes.error().reason);
    return commands::Output::bytes(std::move(*bytes));
}

// The outcome of the broadcast is dropped, so the page gets null even when the event could not be
// sent.
commands::Result reload_sounds(commands::Call& call) {
    (void)events::emit_all(call.app().shell(), "sounds-changed", nullptr);
    return commands::Output::null();
}

}  // namespace pimu::core_commands
