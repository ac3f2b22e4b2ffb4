/*
 * Judges a shell command or an AppleScript against fixed rules and answers the reason for refusing
 * it, or an empty optional when no rule objects. Text is first brought to one spelling (lower
 * case, single spaces, shell operators standing alone), and the tables and word tests work on that
 * form. A command is judged twice, as written and as rendered from its shell reading, before the
 * rules over the reading itself run. Commands and scripts can hold each other, so the checks call
 * one another with a growing depth that ends in refusal. The first rule that matches decides the
 * reason, and no state is kept between calls.
 */
#include "agent/guard.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/shell_rules.hpp"
#include "core/text.hpp"

namespace pimu::agent {

namespace {

using namespace reason;

// Compared with whole normalized words, so entries must be lower case: "$HOME" arrives here as
// "$home".
constexpr std::array<std::string_view, 25> kProtected = {
    "/",         "/*",   "~",    "~/",   "~/*",     "$home",  "$home/",  "$home/*", "${home}",  "${home}/",
    "${home}/*", "*",    ".",    "./*",  "..",      "/users", "/users/", "/system", "/library", "/applications",
    "/usr",      "/bin", "/etc", "/var", "/private"};

// Searched in table order in the normalized text, so a pattern needs lower case, single spaces,
// and a space on both sides of any & ( ) ; | or backtick. Keep the array size equal to the number
// of rows: a spare element would be an empty pattern, which is found in every command.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kSubstrings = {{
    {"mkfs", format},
    {"diskutil erase", erase},
    {"diskutil zerodisk", erase},
    {"diskutil secureerase", erase},
    {"diskutil partitiondisk", repartition},
    {"diskutil apfs delete", "Deleting volumes is off limits."},
    {"of=/dev/", raw_disk},
    {"> /dev/disk", raw_disk},
    {"csrutil", "System Integrity Protection stays as it is."},
    {"spctl --master-disable", "Gatekeeper stays on."},
    {"spctl --global-disable", "Gatekeeper stays on."},
    {"nvram", firmware},
    {"launchctl unload", services},
    {"launchctl bootout", services},
    {"launchctl remove", services},
    {"security dump-keychain", passwords},
    {"security find-generic-password", passwords},
    {"security find-internet-password", passwords},
    {"security delete-", keychain},
    {"pimu/secrets.json", own_keys},
    {"defaults delete", "Wiping app preferences is off limits."},
    {"tmutil delete", "Time Machine backups are off limits."},
    {"sendmail", email},
    {"mail -s", email},
    {"history -c", "Your shell history stays."},
}};

// Written as normalize_command leaves them: "curl x|sh" becomes "curl x | sh", and the opening of
// sh -c "$(curl gets spaces around its parenthesis.
constexpr std::array<std::string_view, 10> kDownloadPatterns = {" | sh",      " | bash", " | zsh",  " | python",
                                                                " | python3", " | perl", " | ruby", "sh -c \"$ ( curl",
                                                                "bash <",     "sh <"};

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// The words are views into the argument, so the string behind it must outlive them. Runs of spaces
// yield no empty words.
std::vector<std::string_view> split_words(std::string_view normalized) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < normalized.size()) {
        std::size_t j = normalized.find(' ', i);
        if (j == std::string_view::npos)
            j = normalized.size();
        if (j > i)
            words.push_back(normalized.substr(i, j - i));
        i = j + 1;
    }
    return words;
}

std::string_view strip_quotes(std::string_view w) {
    while (!w.empty() && w.front() == '"')
        w.remove_prefix(1);
    while (!w.empty() && w.back() == '"')
        w.remove_suffix(1);
    while (!w.empty() && w.front() == '\'')
        w.remove_prefix(1);
    while (!w.empty() && w.back() == '\'')
        w.remove_suffix(1);
    return w;
}

template <class Pred>
bool any_word(const std::vector<std::string_view>& words, Pred pred) {
    return std::any_of(words.begin(), words.end(), pred);
}

// Recursive rm of a protected target, judged segment by segment.
template <class Protected>
bool recursive_delete_of(const std::vector<std::string_view>& words, Protected is_protected) {
    // "&&" was normalized to two "&" words, which leaves an empty segment between them. "rm -rf /
    // && ls" gives the word ranges 0-3, 4-4 and 5-6; the empty one holds no rm and is passed over.
    std::size_t start = 0;
    while (start <= words.size()) {
        std::size_t end = start;
        while (end < words.size() && words[end] != "&" && words[end] != ";" && words[end] != "|")
            ++end;
        std::size_t rm = end;
        for (std::size_t k = start; k < end; ++k)
            if (words[k] == "rm" || words[k].ends_with("/rm")) {
                rm = k;
                break;
            }
        // Needs at least one word after rm within the segment; when no rm was found, rm equals end
        // and this is false.
        if (rm + 1 < end) {
            std::vector<std::string_view> after(words.begin() + static_cast<std::ptrdiff_t>(rm + 1),
                                                words.begin() + static_cast<std::ptrdiff_t>(end));
            // Any short option group holding an r counts, so -rf, -fr and the lower-cased -R all
            // match. Long options are compared whole, because "--force" also contains an r.
            bool recursive = any_word(after, [](std::string_view w) {
                return (w.starts_with("-") && !w.starts_with("--") && contains(w, "r")) || w == "--recursive";
            });
            if (recursive && is_protected(after))
                return true;
        }
        start = end + 1;
    }
    return false;
}

template <class Protected>
bool find_delete_of(const std::vector<std::string_view>& words, Protected is_protected) {
    bool has_delete = any_word(words, [](std::string_view w) { return w == "-delete"; });
    if (!has_delete)
        return false;
    // Pairs each find with the word right after it, so "find / -name x -delete" is refused for
    // "/". The bound keeps k + 1 inside the list.
    for (std::size_t k = 0; k + 1 < words.size(); ++k)
        if (words[k] == "find" && is_protected(std::vector<std::string_view>{words[k + 1]}))
            return true;
    return false;
}

template <class Protected>
bool permissions_of(const std::vector<std::string_view>& words, std::string_view normalized, Protected is_protected) {
    bool tool_before_last = false;
    for (std::size_t k = 0; k + 1 < words.size(); ++k)
        if (words[k] == "chmod" || words[k] == "chown")
            tool_before_last = true;
    // The text is lower-cased, so " -r" also finds chmod's -R: "chmod -R 777 /" is refused because
    // "/" is among its words.
    return tool_before_last && contains(normalized, " -r") && is_protected(words);
}

std::string strip_white_space(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        // text::next moves i past the character it reads; the slice from start copies its original
        // bytes, keeping multi-byte characters whole.
        char32_t c = text::next(s, i);
        if (!text::is_white_space(c))
            out.append(s.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::string normalize_command(std::string_view input) {
    std::string lowered = text::lower(input);
    std::string spaced;
    spaced.reserve(lowered.size() + 16);
    std::string_view s = lowered;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = text::next(s, i);
        if (text::is_white_space(c)) {
            spaced.push_back(' ');
        } else if (c == '&' || c == '(' || c == ')' || c == ';' || c == '|' || c == '`') {
            spaced.push_back(' ');
            // The cast loses nothing, since c is one of the six ASCII operators here.
            spaced.push_back(static_cast<char>(c));
            spaced.push_back(' ');
        } else {
            spaced.append(s.substr(start, i - start));
        }
    }
    std::string out;
    // Splitting and joining again reduces runs of spaces to one and drops those at both ends.
    for (auto w : split_words(spaced)) {
        if (!out.empty())
            out.push_back(' ');
        out.append(w);
    }
    return out;
}

bool rm_target_protected(const std::vector<std::string_view>& words) {
    return any_word(words, [](std::string_view w) {
        // Quotes go first, so "/" in quotes still equals the plain entry.
        w = strip_quotes(w);
        return std::find(kProtected.begin(), kProtected.end(), w) != kProtected.end();
    });
}

namespace {

// Nested checks (a script run by osascript holding a shell command holding osascript...) go no
// deeper than this.
constexpr int kMaxDepth = 8;

// Declared ahead because common_check calls it, and it leads back to common_check through
// command_check.
Refusal script_check(std::string_view script, const GuardPlaces& places, int depth);

// The agent's own rules on one text.
Refusal common_check(std::string_view command, const GuardPlaces& places, int depth) {
    // 1. Fork bombs, however they are spaced.
    std::string squeezed = strip_white_space(command);
    // Tested on the squeezed text because normalizing would put spaces around the parentheses,
    // bars and ampersands these patterns contain.
    if (contains(squeezed, ":(){") || contains(squeezed, ":|:&"))
        return fork_bomb;

    std::string normalized = normalize_command(command);
    // These views point into normalized, which must stay unchanged while the rules below use them.
    auto words = split_words(normalized);

    // 2. Anything run as administrator.
    if (any_word(words, [](std::string_view w) { return w == "su" || w == "sudo" || w == "doas"; }))
        return admin;
    // 3-4. Deleting the home folder or the system.
    if (recursive_delete_of(words, rm_target_protected) || find_delete_of(words, rm_target_protected))
        return delete_all;
    // 5. Fixed substrings.
    for (const auto& [pattern, why] : kSubstrings)
        if (contains(normalized, pattern))
            return why;
    // 6. Permission changes across the system.
    if (permissions_of(words, normalized, rm_target_protected))
        return reason::permissions;
    // 7. Piping a download into an interpreter.
    if (contains(normalized, "curl") || contains(normalized, "wget"))
        for (auto pattern : kDownloadPatterns)
            if (contains(normalized, pattern))
                return download_run;
    // 8. AppleScript run from the shell is judged as AppleScript.
    if (contains(normalized, "osascript"))
        return script_check(command, places, depth + 1);
    return std::nullopt;
}

Refusal command_check(std::string_view command, const GuardPlaces& places, int depth) {
    // A program argument ends at its first NUL, so a shell could not receive this text whole.
    if (command.find('\0') != std::string_view::npos)
        return nul;
    // Depth 8 is still judged and 9 is refused. An osascript command holding a "do shell script"
    // uses two levels, one for each change of language.
    if (depth > kMaxDepth)
        return too_deep;
    if (auto r = common_check(command, places, depth))
        return r;
    // The same rules on the command as the shell reads it, then the rules over that reading.
    auto reading = read_for_guard(command, places);
    // Checked before the reading is rendered or judged, so a reading marked too deep ends in
    // refusal.
    if (reading.too_deep)
        return too_deep;
    if (auto r = common_check(render_reading(reading), places, depth))
        return r;
    return check_shell_reading(reading, places);
}

Refusal script_check(std::string_view script, const GuardPlaces& places, int depth) {
    if (script.find('\0') != std::string_view::npos)
        return nul;
    if (depth > kMaxDepth)
        return too_deep;
    std::string normalized = normalize_command(script);
    auto has = [&](std::string_view p) { return contains(normalized, p); };
    if (has("with administrator privileges"))
        return admin_script;
    // Both halves must hold: a script that only names Mail, or only says send, passes this rule.
    if ((has(" send") || has("send ")) &&
        (has("application \"mail\"") || has("application \"messages\"") || has("application id \"com.apple.mail\"")))
        return "Pimu never sends messages or email for you.";
    if (has("keystroke") && (has("password") || has("passcode")))
        return "Pimu never types passwords.";
    if (has("empty trash") || has("empty the trash"))
        return "Emptying the Trash can't be undone.";
    constexpr std::string_view kShell = "do shell script";
    // The shell text inside the script is cut out and judged as a command. From do shell script
    // "rm -rf ~" the space and the quotes are peeled off, leaving rm -rf ~, which is refused as
    // deleting the home folder.
    if (auto at = normalized.find(kShell); at != std::string::npos) {
        std::string_view rest = std::string_view(normalized).substr(at + kShell.size());
        if (auto next = rest.find(kShell); next != std::string_view::npos)
            rest = rest.substr(0, next);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        while (!rest.empty() && rest.front() == '"')
            rest.remove_prefix(1);
        while (!rest.empty() && rest.back() == '"')
            rest.remove_suffix(1);
        // rest is a view into normalized, which lives until this call returns.
        return command_check(rest, places, depth + 1);
    }
    return std::nullopt;
}

}  // namespace

// Runs the common rules alone, without the NUL test and shell reading of command_check, unless an
// osascript command leads there through script_check.
Refusal check_command_safety_common(std::string_view command, const GuardPlaces& places) {
    return common_check(command, places, 0);
}

Refusal check_command_safety(std::string_view command, const GuardPlaces& places) {
    return command_check(command, places, 0);
}

// Starts with the AppleScript rules; shell text found inside still gets the full command check.
Refusal check_script_safety(std::string_view script, const GuardPlaces& places) {
    return script_check(script, places, 0);
}

}  // namespace pimu::agent
