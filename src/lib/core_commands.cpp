/*
 * Answers commands about logging, pausing and custom sounds: the bodies take any arguments from
 * the Call and return an Output or an error text. Sounds are looked up on disk at each request and
 * nothing is remembered between calls, so custom_sounds and custom_sound share one rule,
 * find_custom_sound, and notice files added or removed since.
 */
#include "lib/core_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "data_dir.hpp"
#include "events.hpp"
#include "lib/flags.hpp"
#include "log.hpp"
#include "sys.hpp"

namespace pimu::core_commands {

namespace {

// Letters a-z alone keep slashes and dots out of the path that find_custom_sound builds, so the
// lookup stays inside its folder.
bool valid_sound_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (c < 'a' || c > 'z') return false;
    return true;
}

}  // namespace

std::filesystem::path sounds_dir() {
    return data_dir() / "sounds";
}

std::optional<std::filesystem::path> find_custom_sound(const std::filesystem::path& folder, std::string_view name) {
    if (!valid_sound_name(name)) return std::nullopt;
    for (std::string_view ext : sound_extensions) {
        auto path = folder / (std::string(name) + "." + std::string(ext));
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto size = static_cast<std::uintmax_t>(st.st_size);
        // A file of the wrong size does not end the search: an empty bell.wav beside a 2000-byte
        // bell.ogg gives bell.ogg.
        if (size >= 1 && size <= max_sound_bytes) return path;
    }
    return std::nullopt;
}

commands::Result log_line(commands::Call& call) {
    append_log("ui  " + call.text("message"));
    return commands::Output::null();
}

commands::Result set_paused(commands::Call& call) {
    PAUSED.store(call.boolean("paused"));
    return commands::Output::null();
}

commands::Result custom_sounds(commands::Call& call) {
    auto folder = sounds_dir();
    auto kept = nlohmann::ordered_json::array();
    for (auto& name : call.text_list("names"))
        if (find_custom_sound(folder, name)) kept.push_back(std::move(name));
    return commands::Output::json(kept);
}

commands::Result custom_sound(commands::Call& call) {
    auto name = call.text("name");
    auto path = find_custom_sound(sounds_dir(), name);
    if (!path) return std::unexpected("no custom sound for " + name);
    // The file can disappear between the lookup and this open, so a failure here is still answered
    // as an error.
    sys::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(sys::last_error());
    auto bytes = sys::read_all(fd.get());
    if (!bytes) return std::unexpected(bytes.error());
    return commands::Output::bytes(std::move(*bytes));
}

commands::Result reload_sounds(commands::Call& call) {
    (void)events::emit_all(call.app().shell(), "sounds-changed", nullptr);
    return commands::Output::null();
}

}  // namespace pimu::core_commands
