#include "agent/quick.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace pimu::agent::quick {

namespace {

using namespace std::string_view_literals;

constexpr std::array filler_words = {"please"sv, "pimu"sv,  "hey"sv, "can"sv,         "you"sv,
                                     "could"sv,  "would"sv, "for"sv, "me"sv,          "just"sv,
                                     "now"sv,    "the"sv,   "app"sv, "application"sv, "kindly"sv};
// The assistant's name as speech recognisers tend to write it, each with its space.
constexpr std::array name_variants = {"pimu "sv, "hey pimu "sv, "pim you "sv, "pee moo "sv, "pimoo "sv, "peemu "sv};
constexpr std::array spotify_fillers = {
    " on spotify "sv,       " in spotify "sv,    " from spotify "sv,  " with spotify "sv, " spotify "sv,
    " by the singer of "sv, " by the singer "sv, " by singer "sv,     " sung by "sv,      " of the singer "sv,
    " from the movie "sv,   " from movie "sv,    " from the film "sv, " the movie "sv,    " movie "sv,
    " the song "sv,         " song "sv,          " songs "sv,         " music by "sv,     " please "sv,
    " for me "sv,           " some "sv,          " music "sv};
constexpr std::array spotify_stop_words = {"the"sv, "by"sv, "a"sv, "of"sv};
constexpr std::array spotify_suffixes = {" on spotify"sv, " in spotify"sv, " from spotify"sv, " with spotify"sv,
                                         " spotify"sv};
constexpr std::array generic_songs = {""sv, "music"sv, "song"sv, "songs"sv, "a song"sv, "something"sv};
constexpr std::array folder_names = {"desktop"sv, "documents"sv, "downloads"sv, "pictures"sv, "music"sv, "videos"sv};

struct Site {
    std::string_view name, url;
};
constexpr std::array sites = {
    Site{"youtube", "https://www.youtube.com"},
    Site{"google", "https://www.google.com"},
    Site{"gmail", "https://mail.google.com"},
    Site{"github", "https://github.com"},
    Site{"instagram", "https://www.instagram.com"},
    Site{"facebook", "https://www.facebook.com"},
    Site{"twitter", "https://x.com"},
    Site{"netflix", "https://www.netflix.com"},
    Site{"amazon", "https://www.amazon.in"},
    Site{"flipkart", "https://www.flipkart.com"},
    Site{"chatgpt", "https://chatgpt.com"},
    Site{"claude", "https://claude.ai"},
    Site{"linkedin", "https://www.linkedin.com"},
    Site{"wikipedia", "https://www.wikipedia.org"},
};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}
bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::vector<std::string> split_words(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = text::next(s, i);
        if (text::is_white_space(c)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(s.substr(start, i - start));
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

std::string join(const std::vector<std::string>& words, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::string out;
    for (std::size_t i = from; i < std::min(to, words.size()); ++i) {
        if (!out.empty())
            out += ' ';
        out += words[i];
    }
    return out;
}

std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

std::string remove_leading(std::string s, std::string_view word) {
    while (s.starts_with(word))
        s.erase(0, word.size());
    return s;
}

bool is_filler(std::string_view word) {
    while (word.ends_with('.'))
        word.remove_suffix(1);
    return one_of(word, filler_words);
}

Intent make(std::string reply, std::string_view tool, Json args = Json::object()) {
    return {std::move(reply), tool, std::move(args)};
}

Intent spotify(std::string query) {
    std::string reply = query.empty() ? "Playing on Spotify." : fmt::format("Playing {} on Spotify.", query);
    return make(std::move(reply), "spotify_play", {{"query", std::move(query)}});
}

// Step 1: "play ..." for Spotify, before the word limit and with the assistant's name removed.
std::optional<Intent> spotify_play(std::string_view n, const SpotifyInstalled& installed) {
    std::string copy(n);
    for (auto variant : name_variants)
        if (copy.starts_with(variant))
            copy.erase(0, variant.size());
    if (!copy.starts_with("play "))
        return std::nullopt;
    std::string rest = copy.substr(5);
    auto words = split_words(rest);
    if (std::find(words.begin(), words.end(), "youtube") != words.end())
        return std::nullopt;
    bool named = std::find(words.begin(), words.end(), "spotify") != words.end();
    if (!named && !(installed && installed()))
        return std::nullopt;
    std::replace(rest.begin(), rest.end(), '.', ' ');
    std::string padded = " " + rest + " ";
    for (auto phrase : spotify_fillers)
        for (auto at = padded.find(phrase); at != std::string::npos; at = padded.find(phrase))
            padded = padded.substr(0, at) + " " + padded.substr(at + phrase.size());
    std::vector<std::string> kept;
    for (auto& w : split_words(padded))
        if (!one_of(w, spotify_stop_words))
            kept.push_back(std::move(w));
    return spotify(join(kept));
}

std::optional<Intent> media_keys(std::string_view n) {
    if (one_of(n, {"play", "pause", "resume", "play music", "stop music", "pause music", "resume music",
                   "stop the music", "pause the music"}))
        return make("Done.", "media_control", {{"action", "play_pause"}});
    if (one_of(n, {"next", "skip", "next song", "skip song", "next track"}))
        return make("Next one.", "media_control", {{"action", "next"}});
    if (one_of(n, {"previous", "go back", "last song", "previous song", "previous track"}))
        return make("Previous one.", "media_control", {{"action", "previous"}});
    if (one_of(n, {"mute", "mute sound", "mute volume"}))
        return make("Muted.", "set_volume", {{"mute", true}});
    if (one_of(n, {"unmute", "unmute sound", "unmute volume"}))
        return make("Sound is back on.", "set_volume", {{"mute", false}});
    return std::nullopt;
}

std::optional<Intent> volume(std::string_view n) {
    static constexpr std::array prefixes = {"set volume to"sv, "set the volume to"sv, "volume to"sv, "volume"sv};
    auto rest = strip_first_prefix(n, prefixes);
    if (!rest)
        return std::nullopt;
    std::string r = *rest;
    while (r.ends_with('%'))
        r.pop_back();
    r = trimmed(replace_all(r, " percent", ""));
    std::string_view digits = r;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
        return std::nullopt;
    std::uint32_t percent = std::min<std::uint32_t>(number, 100);
    return make(fmt::format("Volume at {}%.", percent), "set_volume", {{"percent", percent}});
}

std::optional<Intent> daily_brief(std::string_view n) {
    if (one_of(n, {"my day", "brief me", "daily brief", "plan my day", "whats my day", "what s my day",
                   "my daily brief", "what is my day", "whats on today", "what s on today", "what is on today",
                   "how does my day look", "what s on my calendar today"}))
        return make("", "daily_brief");
    return std::nullopt;
}

std::optional<Intent> note(std::string_view n) {
    static constexpr std::array prefixes = {"take a note that"sv, "take a note"sv, "make a note that"sv,
                                            "make a note"sv,      "note that"sv,   "note down"sv,
                                            "write down"sv};
    auto rest = strip_first_prefix(n, prefixes);
    if (!rest)
        return std::nullopt;
    auto words = split_words(*rest);
    return make("Noted.", "create_note", {{"title", join(words, 0, 6)}, {"body", *rest}});
}

std::optional<Intent> spotify_by_suffix(std::string_view n) {
    static constexpr std::array play = {"play"sv};
    auto rest = strip_first_prefix(n, play);
    if (!rest)
        return std::nullopt;
    const std::string& r = *rest;
    for (auto suffix : spotify_suffixes) {
        std::string query;
        if (r.ends_with(suffix))
            query = r.substr(0, r.size() - suffix.size());
        else if (r != trimmed(suffix))
            continue;
        query = remove_leading(trimmed(query), "some ");
        query = trimmed(remove_leading(query, "my "));
        if (one_of(query, generic_songs))
            query.clear();
        return spotify(std::move(query));
    }
    return std::nullopt;
}

std::optional<Intent> youtube_play(std::string_view n) {
    static constexpr std::array play = {"play"sv};
    auto rest = strip_first_prefix(n, play);
    if (!rest)
        return std::nullopt;
    std::string r = trimmed(replace_all(replace_all(*rest, " on youtube", ""), " in youtube", ""));
    if (r.empty() || r == "music")
        return std::nullopt;
    return make(fmt::format("Playing {}.", r), "play_on_youtube", {{"query", r}});
}

Intent youtube_search(std::string query) {
    std::string reply = fmt::format("Here's YouTube for {}.", query);
    return make(std::move(reply), "search_web", {{"query", std::move(query)}, {"site", "youtube"}});
}

std::optional<Intent> search(std::string_view n) {
    static constexpr std::array on_youtube = {"search youtube for"sv, "search on youtube for"sv};
    if (auto rest = strip_first_prefix(n, on_youtube))
        return youtube_search(*rest);
    static constexpr std::array web = {"search for"sv, "search"sv, "google"sv, "look up"sv};
    auto rest = strip_first_prefix(n, web);
    if (!rest)
        return std::nullopt;
    constexpr std::string_view suffix = " on youtube";
    if (rest->ends_with(suffix))
        return youtube_search(rest->substr(0, rest->size() - suffix.size()));
    return make(fmt::format("Here's what Google has for {}.", *rest), "search_web", {{"query", *rest}});
}

std::optional<Intent> open(std::string_view n) {
    static constexpr std::array prefixes = {"open up"sv, "open"sv, "launch"sv, "start"sv, "run"sv, "show me"sv};
    // Whole words: "running late" is no app called "Ning Late".
    auto rest = strip_first_word_prefix(n, prefixes);
    if (!rest)
        return std::nullopt;
    std::string t = trimmed(replace_all(replace_all(*rest, " app", ""), " folder", ""));
    if (t.empty() || word_count(t) > 4)
        return std::nullopt;
    std::string name = trimmed(replace_all(replace_all(replace_all(t, ".com", ""), " website", ""), " site", ""));
    if (one_of(name, folder_names))
        return make(fmt::format("Opened {}.", title_case(name)), "open_folder", {{"folder", name}});
    for (const auto& site : sites)
        if (site.name == name)
            return make(fmt::format("Opened {}.", title_case(name)), "open_url", {{"url", site.url}});
    std::string app = title_case(t);
    return make(fmt::format("Opened {}.", app), "open_app", {{"name", app}});
}

}  // namespace

std::string trimmed(std::string_view s) {
    return std::string(text::trim(s));
}

std::size_t word_count(std::string_view s) {
    return split_words(s).size();
}

std::string normalize(std::string_view input) {
    std::string lowered = text::lower(input);
    std::string spaced;
    for (std::size_t i = 0; i < lowered.size();) {
        std::size_t start = i;
        char32_t c = text::next(lowered, i);
        if (c == '.' || text::is_alphanumeric(c))
            spaced.append(lowered, start, i - start);
        else
            spaced += ' ';
    }
    auto words = split_words(spaced);
    std::size_t from = 0, to = words.size();
    while (from < to && is_filler(words[from]))
        ++from;
    while (to > from && is_filler(words[to - 1]))
        --to;
    std::string n = join(words, from, to);
    while (n.ends_with('.'))
        n.pop_back();
    return trimmed(n);
}

namespace {

std::optional<std::string> strip_first(std::string_view s, std::span<const std::string_view> prefixes,
                                       bool whole_words) {
    for (auto prefix : prefixes) {
        if (!s.starts_with(prefix) || (whole_words && s.size() > prefix.size() && s[prefix.size()] != ' '))
            continue;
        std::string rest = trimmed(remove_leading(trimmed(s.substr(prefix.size())), "the "));
        if (rest.empty())
            return std::nullopt;
        return rest;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> strip_first_prefix(std::string_view s, std::span<const std::string_view> prefixes) {
    return strip_first(s, prefixes, false);
}

std::optional<std::string> strip_first_word_prefix(std::string_view s, std::span<const std::string_view> prefixes) {
    return strip_first(s, prefixes, true);
}

std::string title_case(std::string_view s) {
    std::vector<std::string> words;
    for (const auto& w : split_words(s))
        words.push_back(text::upper_first(w));
    return join(words);
}

std::optional<Intent> run_intent(std::string_view input, const SpotifyInstalled& spotify_installed) {
    std::string n = normalize(input);
    if (auto i = spotify_play(n, spotify_installed))
        return i;
    if (n.empty() || word_count(n) > 9)
        return std::nullopt;
    if (auto i = media_keys(n))
        return i;
    if (auto i = volume(n))
        return i;
    if (auto i = system_intent(n))
        return i;
    if (auto fact = memory_fact(n)) {
        constexpr std::string_view reply = "Got it, I'll remember that.";
        if (fact->last_exchange)
            return make(std::string(reply), "remember_last");
        return make(std::string(reply), "remember", {{"fact", fact->fact}});
    }
    for (auto step : {&daily_brief, &note, &screenshot_intent, &spotify_by_suffix, &youtube_play, &search})
        if (auto i = step(n))
            return i;
    return open(n);
}

}  // namespace pimu::agent::quick
