// spotify_play: plays a song, artist, album, playlist or mood in the Spotify desktop app, or
// resumes it for an empty query. The app is opened on its own search for the query; then its
// accessibility tree is read like a user reads the results: the row whose text best matches the
// query's words has its Play button pressed (or is double-clicked). A Spotify that never shows a
// usable row, or that cannot be read, is answered with a guidance text as a success.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/app_handle.hpp"
#include "platform/accessibility.hpp"
#include "platform/input.hpp"

namespace pimu::agent::ax {

// One row of the results: its element, its score and its title (empty when it has none).
struct Candidate {
    std::shared_ptr<platform::AxElement> element;
    float score = 0;
    std::string title;
};

// Tree walks stop beyond this many visited elements or below this depth.
inline constexpr int kRowWalkVisits = 60'000;
inline constexpr int kRowWalkDepth = 80;

// The maximal runs of Unicode letters and digits of `text`.
[[nodiscard]] std::vector<std::string> words(std::string_view text);
// How well the words of `b` are found among those of `a` (lower-cased, one typo allowed from 4
// characters, two from 6): matching words of b over the larger word count; 0 for no words.
[[nodiscard]] double word_match_score(std::string_view a, std::string_view b);
// The title, description and value of the element, each followed by a space, then the text of its
// children down to depth 8.
[[nodiscard]] std::string element_text(platform::AxElement& element, int depth);
// The rows under `element` whose text holds words of the query, in walk order; a scoring row is
// not searched further.
void find_matching_rows(platform::AxElement& element, int depth, int& visits, std::string_view query,
                        std::vector<Candidate>& candidates);
// The rows under `element` that have a title, with score 0.
void titled_rows(platform::AxElement& element, int depth, int& visits, std::vector<Candidate>& candidates);
// The first button under `element` (down to depth 12) whose label begins with "Play".
[[nodiscard]] std::shared_ptr<platform::AxElement> find_play_button(platform::AxElement& element, int depth);

// The address of Spotify's own search for the query: "spotify:search:" and the query
// percent-encoded, spaces as %20.
[[nodiscard]] std::string search_address(std::string_view query);

// What spotify_play works with. Any member may be missing: that part of the desktop is absent.
struct SpotifyDesktop {
    // Whether Spotify is installed at all.
    std::function<bool()> installed;
    // Hands the search address to Spotify (starting it when needed); its outcome is not asked.
    std::function<void(const std::string& address)> open;
    // The process ids of running Spotify programs; empty when none runs.
    std::function<std::vector<std::int64_t>()> processes;
    // Resumes playback; the error is the answer's text.
    std::function<std::expected<void, std::string>()> resume;
    platform::Accessibility* access = nullptr;
    platform::Input* input = nullptr;
};

struct SpotifyTiming {
    std::chrono::milliseconds first_wait{1200};
    std::chrono::milliseconds attempt_wait{250};
    int attempts = 20;
};

// The tool's body; `query` is already trimmed. Blocks for up to about 6.2 s plus the walks.
[[nodiscard]] ToolResult spotify_play(const SpotifyDesktop& desktop, std::string_view query,
                                      const SpotifyTiming& timing = {});

// The pids in pgrep's answer, one decimal 32-bit number a line; other lines are skipped.
[[nodiscard]] std::vector<std::int64_t> process_ids(std::string_view pgrep_output);

// The tool on this desktop: Spotify's Linux program started with the address (as its desktop
// entry opens spotify: addresses), its processes found by pgrep, its tree read and pressed
// through the application's accessibility and input, playback resumed through its media player.
[[nodiscard]] ToolResult spotify_play(const App& app, std::string_view query);

}  // namespace pimu::agent::ax
