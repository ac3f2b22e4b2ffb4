#include "agent/guard.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/text.hpp"
#include "core/data_dir.hpp"

namespace pimu::agent {

namespace {

constexpr std::string_view kForkBomb = "That's a fork bomb.";
constexpr std::string_view kAdmin = "Pimu never runs anything as administrator (sudo).";
constexpr std::string_view kDelete = "That would delete your whole home folder or the system.";
constexpr std::string_view kPermissions = "Changing permissions across the system is off limits.";
constexpr std::string_view kDownloadRun = "Running a script straight from the internet is off limits.";
constexpr std::string_view kErase = "Erasing disks is off limits.";
constexpr std::string_view kRawDisk = "Writing raw disks is off limits.";
constexpr std::string_view kPasswords = "Pimu never reads your passwords.";
constexpr std::string_view kServices = "System services are off limits.";
constexpr std::string_view kFirmware = "Firmware settings are off limits.";

constexpr std::array<std::string_view, 25> kProtected = {
    "/",         "/*",   "~",    "~/",   "~/*",     "$home",  "$home/",  "$home/*", "${home}",  "${home}/",
    "${home}/*", "*",    ".",    "./*",  "..",      "/users", "/users/", "/system", "/library", "/applications",
    "/usr",      "/bin", "/etc", "/var", "/private"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kSubstrings = {{
    {"mkfs", "Formatting disks is off limits."},
    {"diskutil erase", kErase},
    {"diskutil zerodisk", kErase},
    {"diskutil secureerase", kErase},
    {"diskutil partitiondisk", "Repartitioning disks is off limits."},
    {"diskutil apfs delete", "Deleting volumes is off limits."},
    {"of=/dev/", kRawDisk},
    {"> /dev/disk", kRawDisk},
    {"csrutil", "System Integrity Protection stays as it is."},
    {"spctl --master-disable", "Gatekeeper stays on."},
    {"spctl --global-disable", "Gatekeeper stays on."},
    {"nvram", kFirmware},
    {"launchctl unload", kServices},
    {"launchctl bootout", kServices},
    {"launchctl remove", kServices},
    {"security dump-keychain", kPasswords},
    {"security find-generic-password", kPasswords},
    {"security find-internet-password", kPasswords},
    {"security delete-", "Pimu never changes your keychain."},
    {"pimu/secrets.json", "Pimu never reads its saved keys and sign-in."},
    {"defaults delete", "Wiping app preferences is off limits."},
    {"tmutil delete", "Time Machine backups are off limits."},
    {"sendmail", "Pimu never sends email for you."},
    {"mail -s", "Pimu never sends email for you."},
    {"history -c", "Your shell history stays."},
}};

constexpr std::array<std::string_view, 10> kDownloadPatterns = {" | sh",      " | bash", " | zsh",  " | python",
                                                                " | python3", " | perl", " | ruby", "sh -c \"$ ( curl",
                                                                "bash <",     "sh <"};

// Linux's own table.
constexpr std::array<std::string_view, 3> kLinuxAdminWords = {"pkexec", "sudoedit", "run0"};

// Folders of a Linux system whose recursive deletion (or permission change) is refused, each also
// with a trailing "/" and "/*".
constexpr std::array<std::string_view, 16> kLinuxProtectedDirs = {"/home", "/root",  "/boot", "/usr", "/bin", "/sbin",
                                                                  "/lib",  "/lib64", "/etc",  "/var", "/opt", "/srv",
                                                                  "/dev",  "/proc",  "/sys",  "/run"};

constexpr auto kLinuxSubstrings = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"wipefs", kErase},
    {"blkdiscard", kErase},
    {"> /dev/sd", kRawDisk},
    {"> /dev/nvme", kRawDisk},
    {"> /dev/vd", kRawDisk},
    {"> /dev/mmcblk", kRawDisk},
    {"> /dev/mapper/", kRawDisk},
    {">/dev/sd", kRawDisk},
    {">/dev/nvme", kRawDisk},
    {">/dev/vd", kRawDisk},
    {">/dev/mmcblk", kRawDisk},
    {"tee /dev/sd", kRawDisk},
    {"tee /dev/nvme", kRawDisk},
    {"fdisk", "Repartitioning disks is off limits."},
    {"parted ", "Repartitioning disks is off limits."},
    {"efibootmgr", kFirmware},
    {"systemctl mask", kServices},
    {"systemctl disable", kServices},
    {"systemctl stop", kServices},
    {"systemctl isolate", kServices},
    {"secret-tool lookup", kPasswords},
    {"secret-tool search", kPasswords},
    {"secret-tool clear", "Pimu never changes your keychain."},
    {"/etc/shadow", kPasswords},
    {"keyrings/login.keyring", kPasswords},
    {"pimu/secrets.json", "Pimu never reads its saved keys and sign-in."},
});

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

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
        if (rm + 1 < end) {
            std::vector<std::string_view> after(words.begin() + static_cast<std::ptrdiff_t>(rm + 1),
                                                words.begin() + static_cast<std::ptrdiff_t>(end));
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
    return tool_before_last && contains(normalized, " -r") && is_protected(words);
}

std::string strip_white_space(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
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
            spaced.push_back(static_cast<char>(c));
            spaced.push_back(' ');
        } else {
            spaced.append(s.substr(start, i - start));
        }
    }
    std::string out;
    for (auto w : split_words(spaced)) {
        if (!out.empty())
            out.push_back(' ');
        out.append(w);
    }
    return out;
}

bool rm_target_protected(const std::vector<std::string_view>& words) {
    return any_word(words, [](std::string_view w) {
        w = strip_quotes(w);
        return std::find(kProtected.begin(), kProtected.end(), w) != kProtected.end();
    });
}

Refusal check_command_safety_common(std::string_view command) {
    // 1. Fork bombs, however they are spaced.
    std::string squeezed = strip_white_space(command);
    if (contains(squeezed, ":(){") || contains(squeezed, ":|:&"))
        return kForkBomb;

    std::string normalized = normalize_command(command);
    auto words = split_words(normalized);

    // 2. Anything run as administrator.
    if (any_word(words, [](std::string_view w) { return w == "su" || w == "sudo" || w == "doas"; }))
        return kAdmin;
    // 3-4. Deleting the home folder or the system.
    if (recursive_delete_of(words, rm_target_protected) || find_delete_of(words, rm_target_protected))
        return kDelete;
    // 5. Fixed substrings.
    for (const auto& [pattern, reason] : kSubstrings)
        if (contains(normalized, pattern))
            return reason;
    // 6. Permission changes across the system.
    if (permissions_of(words, normalized, rm_target_protected))
        return kPermissions;
    // 7. Piping a download into an interpreter.
    if (contains(normalized, "curl") || contains(normalized, "wget"))
        for (auto pattern : kDownloadPatterns)
            if (contains(normalized, pattern))
                return kDownloadRun;
    // 8. AppleScript run from the shell is judged as AppleScript.
    if (contains(normalized, "osascript"))
        return check_script_safety(command);
    return std::nullopt;
}

Refusal check_linux_command_safety(std::string_view command, std::string_view home) {
    std::string normalized = normalize_command(command);
    auto words = split_words(normalized);

    if (any_word(words, [](std::string_view w) {
            return std::find(kLinuxAdminWords.begin(), kLinuxAdminWords.end(), w) != kLinuxAdminWords.end();
        }))
        return kAdmin;

    // The home folder as an absolute path, compared the way the words are: lower-cased, without
    // trailing slashes.
    std::string home_word = text::lower(home);
    while (home_word.size() > 1 && home_word.back() == '/')
        home_word.pop_back();
    auto is_protected = [&](const std::vector<std::string_view>& ws) {
        return any_word(ws, [&](std::string_view w) {
            w = strip_quotes(w);
            std::string_view base = w;
            if (base.ends_with("/*"))
                base.remove_suffix(2);
            while (base.size() > 1 && base.back() == '/')
                base.remove_suffix(1);
            if (std::find(kLinuxProtectedDirs.begin(), kLinuxProtectedDirs.end(), base) != kLinuxProtectedDirs.end())
                return true;
            return home_word.size() > 1 && home_word.front() == '/' && base == home_word;
        });
    };
    if (recursive_delete_of(words, is_protected) || find_delete_of(words, is_protected))
        return kDelete;
    // shred over a whole disk, whatever its options.
    bool names_disk = any_word(words, [](std::string_view w) {
        w = strip_quotes(w);
        for (auto d : {"/dev/sd", "/dev/nvme", "/dev/vd", "/dev/hd", "/dev/mmcblk", "/dev/mapper/"})
            if (w.starts_with(d))
                return true;
        return false;
    });
    if (names_disk && any_word(words, [](std::string_view w) { return w == "shred"; }))
        return kErase;
    for (const auto& [pattern, reason] : kLinuxSubstrings)
        if (contains(normalized, pattern))
            return reason;
    if (permissions_of(words, normalized, is_protected))
        return kPermissions;
    return std::nullopt;
}

Refusal check_command_safety(std::string_view command) {
    if (auto r = check_command_safety_common(command))
        return r;
    return check_linux_command_safety(command, home_dir().string());
}

Refusal check_script_safety(std::string_view script) {
    std::string normalized = normalize_command(script);
    auto has = [&](std::string_view p) { return contains(normalized, p); };
    if (has("with administrator privileges"))
        return "Pimu never runs anything as administrator.";
    if ((has(" send") || has("send ")) &&
        (has("application \"mail\"") || has("application \"messages\"") || has("application id \"com.apple.mail\"")))
        return "Pimu never sends messages or email for you.";
    if (has("keystroke") && (has("password") || has("passcode")))
        return "Pimu never types passwords.";
    if (has("empty trash") || has("empty the trash"))
        return "Emptying the Trash can't be undone.";
    constexpr std::string_view kShell = "do shell script";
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
        return check_command_safety(rest);
    }
    return std::nullopt;
}

}  // namespace pimu::agent
