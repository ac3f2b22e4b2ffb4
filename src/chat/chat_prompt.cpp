// The system prompt every chat model gets: persona, web sentence, answering style and the memory.
#include <pwd.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "chat/chat.hpp"
#include "core/text.hpp"

namespace pimu::chat {

// The leading space is needed: build_system_prompt appends this straight after the web sentence,
// which ends in a full stop.
const std::string_view STYLE_PARAGRAPH =
    " Respond in the user's language. Answer first: the direct answer in the opening sentence, then the"
    " key details. Be concrete — real numbers, names, steps and examples, not generalities. Be thorough"
    " when the task needs it and brief when it doesn't. For anything current or factual you're unsure of,"
    " check before answering and name your source; if you still don't know, say so — never invent. For"
    " hard problems, reason it through carefully, then give one clean final answer. Answer what the user"
    " actually means, and end with one useful next step only when it truly helps. No filler like \"Great"
    " question\". Use light Markdown when it helps: short paragraphs, bullet lists, **bold**, `inline"
    " code` and fenced code blocks. Avoid tables and big headings: the chat window is small.";

// Both headings begin with a space because memory_text adds no separator of its own, and its
// result follows the style paragraph directly. Each is written only when there is an entry of its
// kind.
const std::string_view INSTRUCTIONS_HEADING = " The user's standing instructions (follow them): ";
const std::string_view MEMORY_HEADING = " What you remember about the user (use it naturally, don't recite it): ";

// Unlike the style paragraph this has no leading space, so whoever appends it must add one. The
// tool names in it have to match the names the tools run under, such as those compared in
// run_chat_tool; a renamed tool needs a change here too.
const std::string_view COMPUTER_CONTROL_PROMPT =
    "You can control the user's Mac with your tools, like a sharp human assistant sitting at it. Pick the"
    " most direct tool: open_app, open_url, search_web, play_on_youtube, media_control, set_volume,"
    " set_appearance, set_brightness, set_wifi, lock_screen, window_layout, focus_app, hide_app,"
    " quit_app, create_note, create_reminder, create_event, run_shortcut (the user's own automations:"
    " check list_shortcuts), find_files, open_file, get_clipboard / set_clipboard, system_status. To act"
    " inside any app or web page: read_screen gives a numbered list of its buttons, links and boxes;"
    " click_on one by number; type_text and press_keys (cmd+t, cmd+l, enter…); read_screen again after"
    " the page changes. Chain the steps yourself without asking the user between them. Use see_screen"
    " only when something must be seen (a picture, a chart, an error, 'what's on my screen'). Use"
    " run_applescript or run_shell only when no tool can do it, with the smallest safe command; the user"
    " sees and approves each one. Use remember when the user tells you something about themselves worth"
    " keeping. Every action shows an Allow card first: if the user says no, stop and don't retry; if a"
    " command is refused, explain and don't work around it. Never type passwords, card numbers or other"
    " secrets, never buy, pay or send money, never delete the user's files without them naming each one,"
    " and never send a message or email on the user's behalf.";

namespace {

constexpr std::string_view persona_nameless =
    "You are Pimu, a personal AI assistant living at the top of the user's screen.";
constexpr std::string_view web_sentence =
    "You have web search access and can help with absolutely anything — research, coding, finding places, "
    "recommendations, tasks, questions.";
constexpr std::string_view no_web_sentence =
    "You can help with absolutely anything — research, coding, recommendations, tasks, questions. You have no web "
    "access: say so when something needs current information.";

// The position in this list is the sort key for remembered items, so reordering it changes which
// items come first and which are cut when the size limit is reached.
constexpr std::array<std::string_view, 6> category_order{"Instructions", "Identity",    "Career",
                                                         "Projects",     "Preferences", "Notes"};

// "Career" gives 2, and a category that is not listed gives 6, the size of the list.
std::size_t category_rank(std::string_view category) {
    auto it = std::find(category_order.begin(), category_order.end(), category);
    return static_cast<std::size_t>(it - category_order.begin());  // unknown: after all of them
}

}  // namespace

// Sorts pointers rather than entries, so the caller's list stays as it is. With no entries the
// result is empty and the prompt simply ends after the style paragraph.
std::string memory_text(const std::vector<agent::memory::Entry>& memory) {
    std::string out;
    std::vector<const agent::memory::Entry*> instructions, items;
    for (const auto& e : memory)
        (e.is_standing_instruction() ? instructions : items).push_back(&e);
    // Standing instructions keep their stored order and are written without a size check, but
    // their length counts towards the limit that the remembered items below must respect.
    if (!instructions.empty()) {
        out += INSTRUCTIONS_HEADING;
        for (std::size_t i = 0; i < instructions.size(); ++i) {
            if (i)
                out += "; ";
            out += instructions[i]->text;
        }
        out += ".";
    }
    if (!items.empty()) {
        // Category rank decides first, then the later date. Entries equal in both keep their
        // stored order because the sort is stable, so the same memory gives the same prompt.
        std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
            auto ra = category_rank(a->category), rb = category_rank(b->category);
            if (ra != rb)
                return ra < rb;
            return a->date > b->date;
        });
        out += MEMORY_HEADING;
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Size in bytes with this item added, including its "; " unless it is the first: 100
            // bytes so far and a 20-byte second item give 122. The first item that does not fit
            // ends the list, even if a shorter one follows, so no item is cut in the middle or
            // overtaken by a lower-ranked one.
            std::size_t grown = out.size() + (i ? 2 : 0) + items[i]->text.size();
            if (grown > max_memory_text_bytes)
                break;
            if (i)
                out += "; ";
            out += items[i]->text;
        }
        out += ".";
    }
    return out;
}

// Works only from its arguments, so a prompt can be built for a given name and memory without
// touching the account or the stored memory. The overload below supplies the real ones.
std::string build_system_prompt(bool web_search, const std::optional<std::string>& display_name,
                                const std::vector<agent::memory::Entry>& memory) {
    std::string prompt;
    if (display_name)
        prompt = "You are Pimu, " + *display_name + "'s personal AI assistant living at the top of their screen.";
    else
        prompt = std::string(persona_nameless);
    prompt += " ";
    prompt += web_search ? web_sentence : no_web_sentence;
    prompt += STYLE_PARAGRAPH;
    prompt += memory_text(memory);
    return prompt;
}

// The memory is loaded for each prompt, so a change to it shows in the next turn, while the
// display name is looked up once per process.
std::string build_system_prompt(bool web_search) {
    return build_system_prompt(web_search, user_display_name(), agent::memory::load_memory());
}

namespace {

// Goes by the Unicode Alphabetic property, so accented and non-Latin letters pass. An empty word
// would pass as well; both callers hand over at least one character.
bool letters_apostrophes_hyphens(std::u32string_view word) {
    return std::all_of(word.begin(), word.end(),
                       [](char32_t c) { return c == U'\'' || c == U'-' || u_isUAlphabetic(static_cast<UChar32>(c)); });
}

// Covers more than decimal digits. Letter numbers such as the single-character Roman numerals
// count as alphabetic in Unicode, so the letters test alone would let them through.
bool is_numeric(char32_t c) {
    auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// Takes the part before the first comma, since the account field may list office and phone after
// it: "Jane Doe,Room 4" becomes "Jane Doe" and then "Jane". None means that nothing in the field
// reads like a name.
std::optional<std::string> display_name_from_full_name(std::string_view gecos_full_name) {
    std::string name = text::lossy_utf8(gecos_full_name);
    if (auto comma = name.find(','); comma != std::string::npos)
        name.resize(comma);
    std::u32string s = text::decode(text::trim_lossy(name));
    // The limit counts code points of the whole name, not bytes and not just the first word.
    if (s.empty() || s.size() > 32)
        return std::nullopt;

    // Two or more words are taken as a real name, so the first word is used even in lower case:
    // "jane doe" gives "jane".
    if (s.find(U' ') != std::u32string::npos) {
        std::size_t b = 0;
        while (b < s.size() && s[b] == U' ')
            ++b;
        std::size_t e = s.find(U' ', b);
        std::u32string_view word = std::u32string_view(s).substr(b, e == std::u32string::npos ? e : e - b);
        if (!letters_apostrophes_hyphens(word))
            return std::nullopt;
        return text::encode(word);
    }
    // A single word may just be an account name, so it needs a character that lower-casing
    // changes: "Jane" passes, "jdoe" does not. Scripts without letter case have no such character
    // and give none.
    bool has_capital = std::any_of(
        s.begin(), s.end(), [](char32_t c) { return u_tolower(static_cast<UChar32>(c)) != static_cast<UChar32>(c); });
    if (!has_capital)
        return std::nullopt;
    // The hyphen is refused here although the letters test accepts it: "Anne-Marie" alone gives
    // none, while "Anne-Marie Doe" gives "Anne-Marie".
    for (char32_t c : s)
        if (is_numeric(c) || c == U'.' || c == U'_' || c == U'-' || c == U'@')
            return std::nullopt;
    if (!letters_apostrophes_hyphens(s))
        return std::nullopt;
    return text::encode(s);
}

// The first call does the lookup and concurrent callers wait for it. The outcome, none included,
// is kept for the rest of the process, so the returned reference can be held.
const std::optional<std::string>& user_display_name() {
    static std::once_flag once;
    static std::optional<std::string> name;
    std::call_once(once, [] {
        // sysconf returns -1 when the system names no limit; the fixed size is used then.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // A missing entry is reported as 0 with `found` left null, so both need checking. The
        // strings in `pw` live in `buf`, so the name has to be copied out before this lambda
        // returns.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_gecos)
            return;
        name = display_name_from_full_name(found->pw_gecos);
    });
    return name;
}

}  // namespace pimu::chat
