// The core's own command bodies: a page's start-up data, small window and process actions, the
// pages' log lines, the paused flag, the language list the pages report, the user's replacement
// sounds, the global shortcuts' suspension, the phone's service list, and saving the settings.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/settings.hpp"
#include "pages/commands.hpp"

namespace pimu::core_commands {

// Replacement sounds: <data folder>/sounds/<name>.<ext>, where the name is 1 to 32 letters a-z, the
// extensions are tried in this order and the first regular file (links followed) of 1 byte to
// 8 MiB wins.
inline constexpr std::uintmax_t max_sound_bytes = 8'388'608;
inline constexpr std::string_view sound_extensions[] = {"wav", "mp3",  "ogg",  "oga", "m4a",
                                                        "aac", "flac", "aiff", "aif", "caf"};

[[nodiscard]] std::filesystem::path sounds_dir();
[[nodiscard]] std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& folder,
                                                                     std::string_view name);

// When the record's chat provider is Claude Code, asks for a warm session for its model (boot and
// every save). Returns at once.
void prewarm_if_claude_code(const App& app, const settings::Settings& record);

// Bodies (main thread).
commands::Result boot(commands::Call& call);
commands::Result focus_window(commands::Call& call);
commands::Result open_url(commands::Call& call);
commands::Result quit_app(commands::Call& call);
commands::Result log_line(commands::Call& call);
commands::Result set_paused(commands::Call& call);
commands::Result open_claude_desktop(commands::Call& call);
commands::Result set_system_languages(commands::Call& call);
commands::Result custom_sounds(commands::Call& call);
commands::Result custom_sound(commands::Call& call);
commands::Result reveal_sounds_folder(commands::Call& call);
commands::Result reveal_data_folder(commands::Call& call);
commands::Result reload_sounds(commands::Call& call);
commands::Result shortcuts_suspend(commands::Call& call);
// Adds the shortcuts to the desktop's own key bindings, or removes them (GNOME on Wayland).
commands::Result shortcuts_desktop_add(commands::Call& call);
commands::Result shortcuts_desktop_remove(commands::Call& call);
commands::Result phone_services_status(commands::Call& call);

// ---- saving the settings ---------------------------------------------------------------------

// The keys a page's record never changes: their owners (the pet, the phone link) change and save
// them through their own commands, so the page's copy may be stale.
inline constexpr std::string_view kept_keys[] = {
    "desktopPudlet", "phoneLink",  "phoneChat",       "phoneDetails",  "phoneAnswers",  "phoneDiffs",
    "phoneUsage",    "phoneRelay", "phoneChatModels", "phoneServices", "phoneRelayUrl",
};

// The GitHub data the island shows is cached by the GitHub integration, a managed state that
// start-up registers once that integration is part of the program; until then nothing is cached.
// `drop` empties the cache and answers whether anything was in it, `emit_snapshot` then tells the island.
struct GithubCache {
    std::function<bool()> drop;
    std::function<void(const App&)> emit_snapshot;
};

// Adds the reader of the "Settings" record of save_settings to the application's record readers.
// Start-up calls it once, before the first call.
void register_records(States& states);

// save_settings (task): replaces the live record (keeping the owned keys), writes settings.json,
// brings every running part in line and tells every window. Answers null.
commands::Result save_settings(commands::Call& call);

}  // namespace pimu::core_commands
