// Wake words, control phrases and request clean-up: the pure text functions the listening loop and
// request transcription apply to what the local recogniser wrote. The recogniser misspells the
// name, splits it in two, glues a greeting to it, writes sound notes in brackets, invents caption
// phrases in silence and loops on the same words; these functions undo that. All take and answer
// UTF-8 text, have no side effects and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pimu::voice {

// What a control phrase asks of voice mode; its word is what "voice-control" carries.
enum class ControlAction { Stop, Close, Mute, Repeat };

[[nodiscard]] std::string_view control_word(ControlAction action);

// Whether a request sounds cut off: one word, a trailing connector word, or a trailing "…" or ",".
[[nodiscard]] bool sounds_unfinished(std::string_view text);

}  // namespace pimu::voice

namespace pimu::voice::listen {

// How recognisers write the name "Pimu". Fixed data, pinned by the tests.
namespace names {
inline constexpr std::string_view name = "pimu";
// The name first, then doubled and changed letters, then the short beginning and two mishearings.
inline constexpr std::array<std::string_view, 14> spellings = {
    "pimu", "pimmu", "piimu", "pimuu", "peemu", "pimoo", "peemoo",
    "pymu", "pimou", "piemu", "pimew", "pim",   "pima",  "bimu",
};
// Spellings that are also ordinary words or too short to trust alone: they count as the name only
// as the first word or after a strong greeting.
inline constexpr std::array<std::string_view, 3> short_forms = {"pim", "pima", "bimu"};
// Words recognisers write for the name: English words that sound like it and near-spellings, some
// with another first letter. They count only after a strong greeting or glued to a greeting.
inline constexpr std::array<std::string_view, 19> sound_alikes = {
    "puma", "pumu", "pemo", "pamu", "primo", "beemo", "bemo", "nemo",  "timo", "timu",
    "kimu", "demo", "emu",  "peru", "pew",   "mimu",  "menu", "neemo", "vimu",
};
// The letters the name's first sound is written with: its own "p", and the "b" and "f" that
// recognisers hear for it in a softer voice.
inline constexpr std::array<char, 3> initial_letters = {'p', 'b', 'f'};
}  // namespace names

// The text without bracketed parts ("(music)", "[BLANK_AUDIO]"), white space collapsed.
[[nodiscard]] std::string normalize(std::string_view text);
// Lower-case letters and digits separated by single spaces.
[[nodiscard]] std::string simplify(std::string_view text);
// Levenshtein distance counted in characters (Unicode scalar values).
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);
[[nodiscard]] bool is_assistant_name(std::string_view word);
// The words after the wake words joined by single spaces (possibly empty); nothing when the text
// does not begin with wake words.
[[nodiscard]] std::optional<std::string> match_wake(std::string_view text);
[[nodiscard]] std::optional<ControlAction> control_action(std::string_view text);
// Whether a short transcript deserves a second look with a larger model.
[[nodiscard]] bool needs_second_pass(std::string_view text, double seconds);
[[nodiscard]] bool looks_like_wake(std::string_view text);
// The request after the name ("Hey Pimu, open Safari." gives "open Safari.").
[[nodiscard]] std::string clean_command(std::string_view text);
// The final request text: repetitions collapsed, repeated sentences and caption phrases dropped,
// at most 280 characters. Possibly empty.
[[nodiscard]] std::string finish_text(std::string_view text);

inline constexpr std::size_t request_max_chars = 280;

}  // namespace pimu::voice::listen
