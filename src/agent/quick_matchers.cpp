// The quick-intent sub-matchers: system controls, window layout and quitting an app; the memory
// phrases; screenshots. Each reads the normalised text and is pure.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "agent/quick.hpp"

namespace pimu::agent::quick {

namespace {

using namespace std::string_view_literals;

// Rows are aggregates built in place inside a static table, which keeps the arrays behind their
// phrase lists alive for the whole run; giving the struct a constructor that takes the list would
// leave it dangling.
struct Group {
    std::initializer_list<std::string_view> phrases;
    std::string_view tool;
    const char* args;  // JSON
    std::string_view reply;
};

// Phrases are stored as system_intent sees them: normalised, so "wi-fi" is "wi fi" and "what's" is
// "what s", and with leads such as "turn on " already removed. "turn off" is no such lead, so
// those phrases are written out whole.
const std::array<Group, 9>& system_groups() {
    static const std::array<Group, 9> groups = {{
        {{"dark", "dark mode", "night mode"}, "set_appearance", R"({"mode":"dark"})", "Dark mode is on."},
        {{"light", "day mode", "light mode"}, "set_appearance", R"({"mode":"light"})", "Light mode is on."},
        {{"lock", "lock screen", "lock my mac", "lock the mac", "lock computer", "lock my screen", "lock the screen"},
         "lock_screen",
         "{}",
         "Locked."},
        {{"wifi", "wifi on", "wi fi on"}, "set_wifi", R"({"on":true})", "Wi-Fi is on."},
        {{"wifi off", "wi fi off", "disable wifi", "turn off wifi", "turn off wi fi"},
         "set_wifi",
         R"({"on":false})",
         "Wi-Fi is off."},
        {{"brighter", "brightness up", "more brightness", "raise brightness", "increase brightness"},
         "set_brightness",
         R"({"direction":"up","steps":3})",
         "Brighter."},
        {{"dimmer", "dim the screen", "brightness down", "less brightness", "lower brightness", "decrease brightness"},
         "set_brightness",
         R"({"direction":"down","steps":3})",
         "Dimmer."},
        {{"screen off", "display off", "sleep display", "turn off display", "turn off the display"},
         "sleep_display",
         "{}",
         "Display is off."},
        {{"battery", "battery level", "system status", "battery status", "how much battery", "what s my battery",
          "what s the battery", "how much battery is left"},
         "system_status",
         "{}",
         ""},
    }};
    return groups;
}

struct Layout {
    std::string_view value;
    std::initializer_list<std::string_view> phrases;
};

// The value is sent as the layout argument of window_layout, so it has to be a word that tool
// accepts.
const std::array<Layout, 4>& layouts() {
    static const std::array<Layout, 4> rows = {{
        {"left",
         {"left half", "snap left", "window left", "move window left", "put this on the left",
          "move this to the left"}},
        {"right",
         {"right half", "snap right", "window right", "move window right", "put this on the right",
          "move this to the right"}},
        {"maximize", {"maximize", "maximize window", "maximise", "maximise window", "make it bigger", "full size"}},
        {"center", {"center window", "centre window", "center this window"}},
    }};
    return rows;
}

// Compares the whole text, so "dark mode please now" does not match "dark mode".
bool in(std::initializer_list<std::string_view> list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Strips repeats too: "my my notes" without "my " is "notes". The word must not be empty, or the
// loop would never end.
std::string remove_leading(std::string s, std::string_view word) {
    while (s.starts_with(word))
        s.erase(0, word.size());
    return s;
}

// Searches again from the place of the last cut, so adjacent repeats go as well. The text to
// remove must not be empty, or the loop would not advance.
std::string remove_all(std::string s, std::string_view what) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at))
        s.erase(at, what.size());
    return s;
}

// The rest after `prefix` when the text starts with it as whole words (followed by a space or the
// end), trimmed; nothing otherwise. "call melissa" does not start with the words "call me".
std::optional<std::string> after_words(std::string_view n, std::string_view prefix) {
    if (!n.starts_with(prefix) || (n.size() > prefix.size() && n[prefix.size()] != ' '))
        return std::nullopt;
    // When the text is exactly the prefix, this is an engaged optional holding an empty string,
    // which is why callers test both the optional and its content.
    return trimmed(n.substr(prefix.size()));
}

}  // namespace

// Tries the fixed phrases, then the window layouts, then "quit" with a name, and answers with the
// first match. The first two need the whole remaining text to match, so longer sentences fall
// through.
std::optional<Intent> system_intent(std::string_view n) {
    std::string s(n);
    // Each lead ends in a space, so it is cut only as whole words: "turn on dark mode" becomes
    // "dark mode", while "google" keeps its "go". The leads are tried once each, in this order.
    for (auto lead : {"turn on "sv, "switch to "sv, "enable "sv, "go "sv})
        s = remove_leading(std::move(s), lead);
    // The arguments are parsed at the match, so a malformed JSON literal in the table would throw
    // only when one of its phrases is used.
    for (const auto& g : system_groups())
        if (in(g.phrases, s))
            return Intent{std::string(g.reply), g.tool, Json::parse(g.args)};
    for (const auto& l : layouts())
        if (in(l.phrases, s))
            return Intent{"Done.", "window_layout", {{"layout", l.value}}};
    if (s.size() > 4 && s.starts_with("quit ")) {
        std::string rest = trimmed(s.substr(5));
        // The limit of three words keeps longer sentences from being taken as an app name: "quit
        // visual studio code" gives "Visual Studio Code", a fourth word gives no intent.
        if (!rest.empty() && word_count(rest) <= 3) {
            std::string name = title_case(rest);
            return Intent{fmt::format("Quit {}.", name), "quit_app", {{"name", name}}};
        }
    }
    return std::nullopt;
}

std::optional<MemoryFact> memory_fact(std::string_view n) {
    // These have to be tested before the leads below, where "remember this" would otherwise be
    // saved as the fact "this".
    if (in({"save this", "remember it", "remember this", "remember that", "remember this chat", "save this to memory",
            "remember what we just talked about"},
           n))
        return MemoryFact{true, {}};
    // The longer lead comes first: "remember that the bins go out monday" saves "the bins go out
    // monday", not a fact beginning with "that".
    for (auto lead : {"remember that"sv, "remember"sv})
        if (auto rest = after_words(n, lead); rest && !rest->empty())
            return MemoryFact{false, *rest};
    if (auto rest = after_words(n, "call me"); rest && !rest->empty())
        return MemoryFact{false, fmt::format("Call the user {}", title_case(*rest))};
    // Maps the start of a sentence to the verb of the stored fact: "i don t like cilantro", its
    // apostrophe already turned into a space, becomes "The user dislikes cilantro".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> preferences = {{
        {"i really like", "likes"},
        {"i like", "likes"},
        {"i love", "loves"},
        {"i prefer", "prefers"},
        {"i hate", "dislikes"},
        {"i don t like", "dislikes"},
    }};
    for (auto [prefix, verb] : preferences) {
        auto rest = after_words(n, prefix);
        // "i like to cook" is a wish, not a taste: the next prefix may still read it.
        if (rest && !rest->empty() && !rest->starts_with("to "))
            return MemoryFact{false, fmt::format("The user {} {}", verb, *rest)};
    }
    for (auto lead : {"my favorite"sv, "my favourite"sv})
        if (auto rest = after_words(n, lead); rest && !rest->empty())
            return MemoryFact{false, fmt::format("The user's favourite {}", *rest)};
    return std::nullopt;
}

// Works in three steps: match an opening phrase, read the area from the words after it, then look
// for a folder in those same words. "take a screenshot of this window and save it in my work
// folder" gives area "window" and folder "work".
std::optional<Intent> screenshot_intent(std::string_view n) {
    static constexpr std::array prefixes = {"take a screenshot"sv,  "take screenshot"sv,   "screenshot"sv,
                                            "capture the screen"sv, "capture my screen"sv, "take a screen shot"sv};
    auto prefix = std::find_if(prefixes.begin(), prefixes.end(), [&](auto p) { return n.starts_with(p); });
    if (prefix == prefixes.end())
        return std::nullopt;
    std::string r = trimmed(n.substr(prefix->size()));
    auto has = [&](std::string_view w) { return r.find(w) != std::string::npos; };
    // Window is tested first, so a text naming both a window and an area gives "window"; with none
    // of these words the whole screen is taken.
    std::string_view area = has("window")                                                     ? "window"
                            : has("area") || has("part") || has("selection") || has("region") ? "selection"
                                                                                              : "screen";
    // List order decides, not position in the sentence. In "of the text in this window save it to
    // work", " save it to " is tried before " in " and yields "work"; the other order would yield
    // "this window save it to work".
    static constexpr std::array phrases = {
        " save it in "sv, " save it to "sv, " save it into "sv, " put it in "sv, " in "sv, " into "sv,
        " to "sv,         "save it in "sv,  "save it to "sv,    "to "sv,         "in "sv,  "into "sv};
    // The added space lets phrases that begin with one match at the very start: "in downloads" is
    // found by " in ".
    std::string p = " " + r;
    std::string folder;
    for (auto phrase : phrases) {
        auto at = p.find(phrase);
        if (at == std::string::npos)
            continue;
        std::string found = remove_leading(trimmed(p.substr(at + phrase.size())), "my ");
        found = trimmed(remove_all(std::move(found), " folder"));
        // "in this window" says what to capture, not where to save, so such a find is dropped and
        // the later phrases are still tried.
        if (!found.empty() && !in({"this window", "window", "an area", "area"}, found)) {
            folder = std::move(found);
            break;
        }
    }
    if (folder.empty())
        return Intent{"Screenshot saved.", "take_screenshot", {{"area", area}, {"folder", ""}}};
    // The shot goes to the chosen folder whatever is named: the tool's own answer says where.
    return Intent{"", "take_screenshot", {{"area", area}, {"folder", folder}}};
}

}  // namespace pimu::agent::quick
