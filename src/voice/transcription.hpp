// Transcribing a request: the models tried from the largest down, the prompt that tells the
// recogniser which words to expect, and the refusal of a transcript that only repeats the prompt
// (a recogniser's habit on unclear audio).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::voice {

namespace server {
class Servers;
}

// The base sentence of the command prompt (159 bytes).
inline constexpr std::string_view prompt_base =
    "Pimu, open Spotify, WhatsApp, YouTube, Safari, Chrome, VS Code. Play, pause, next song, volume up, take a "
    "screenshot, what's the weather, remind me, search for";
// The prompt stays below this many bytes, with at most `prompt_max_names` application names.
inline constexpr std::size_t prompt_byte_budget = 599;
inline constexpr std::size_t prompt_max_names = 30;
inline constexpr std::size_t prompt_max_name_bytes = 18;

// The installed applications' names, as the desktop lists them: the Name of every desktop entry in
// the folders given, in folder order and then the folders' own order. Unreadable folders add nothing.
[[nodiscard]] std::vector<std::string> application_names(const std::vector<std::filesystem::path>& folders);
// The folders desktop entries live in: the user's, then the system's (XDG base directories).
[[nodiscard]] std::vector<std::filesystem::path> application_folders();

// The base sentence followed by the shortest names the sentence does not already hold, within the
// byte budget, and a final ".".
[[nodiscard]] std::string command_prompt(const std::vector<std::string>& names);

// The transcript of a request with the large, base and tiny models in turn (those whose files are
// there), or the empty text. `ui_language` is the interface's language code.
[[nodiscard]] std::string transcribe_command(server::Servers& servers, std::span<const float> samples,
                                             std::string_view ui_language, std::string_view prompt);

}  // namespace pimu::voice
