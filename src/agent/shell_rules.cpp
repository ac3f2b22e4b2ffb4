/*
 * Judges a shell command line by what bash would run and gives a reason to refuse it when a rule
 * matches. read_for_guard turns the text into a Reading and adds the commands of scripts handed to
 * other shells, so the rules see one flat list. check_shell_reading then works out the calls of
 * each command and runs the rules in a fixed order; the first reason found is the answer, and an
 * empty Refusal means no rule matched. Paths are compared as absolute, lower-cased text, without
 * touching the disk. render_reading turns a Reading back into text for word rules.
 */
#include "agent/shell_rules.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "agent/shell_calls.hpp"
#include "core/text.hpp"

namespace pimu::agent {

namespace {

using shell::Call;
using shell::calls_of;
using shell::Command;
using shell::in;
using shell::is_interpreter;
using shell::is_option;
using shell::program_name;
using shell::Reading;
using shell::script_of;
using shell::Word;

// Scripts handed to shells are read too, up to these limits; past them the command is refused as
// too deeply nested rather than let through unread.
constexpr std::size_t kMaxScripts = 32;

// Joins sub to the end of r so that its cross-references still hold. Word::nested holds indices
// into the list, and pipeline numbers start again in a separate reading, so both are shifted. With
// 3 commands in r on pipelines 0, 0 and 1, sub's command 0 becomes index 3 and its pipeline 0
// becomes 2.
void append(Reading& r, Reading&& sub) {
    std::size_t base = r.commands.size();
    std::size_t pipes = 0;
    // The highest number is searched for, because the list follows the order in which texts end,
    // not the pipeline numbers. An empty r gives 0, so sub keeps its own numbers.
    for (const auto& c : r.commands)
        pipes = std::max(pipes, c.pipeline + 1);
    for (auto& c : sub.commands) {
        c.pipeline += pipes;
        // Even the outermost commands of a script count as nested, because another command runs
        // them.
        c.nested = true;
        for (auto& w : c.words)
            for (auto& n : w.nested)
                n += base;
        for (auto& rd : c.redirects)
            for (auto& n : rd.target.nested)
                n += base;
        r.commands.push_back(std::move(c));
    }
    // A limit hit inside the script marks the whole reading, since part of what could run was then
    // not read.
    r.too_deep = r.too_deep || sub.too_deep;
}

// ---- paths ----

constexpr auto kSystemFolders = std::to_array<std::string_view>(
    {"/",      "/home",   "/root",  "/boot", "/usr",   "/bin",    "/sbin",    "/lib",          "/lib32",
     "/lib64", "/libx32", "/etc",   "/var",  "/opt",   "/srv",    "/dev",     "/proc",         "/sys",
     "/run",   "/mnt",    "/media", "/snap", "/users", "/system", "/library", "/applications", "/private"});

std::string_view parent_of(std::string_view p) {
    // With no slash, or only the leading one, the parent is "/", so "/etc" and "/" both give "/".
    // Otherwise the result is a view into p and lives no longer than p's text.
    std::size_t k = p.rfind('/');
    return k == 0 || k == std::string_view::npos ? std::string_view("/") : p.substr(0, k);
}

bool has_glob(std::string_view p) {
    return p.find_first_of("*?[") != std::string_view::npos;
}

bool glob_matches(std::string_view pattern, std::string_view path) {
    return fnmatch(std::string(pattern).c_str(), std::string(path).c_str(), FNM_PATHNAME) == 0;
}

// A last path part that a glob fills with everything in its folder: *, .*, ?*, .[!.]*...
bool takes_everything(std::string_view name) {
    bool star = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '[') {
            // The search starts two places on, so that a ] standing first in the set counts as a
            // member: in "[]a]*" the set closes at index 3. A [ that is not closed is a plain
            // character and so narrows the match.
            std::size_t end = name.find(']', i + 2);
            if (end == std::string_view::npos)
                return false;
            i = end;
        } else if (c == '*') {
            star = true;
        } else if (c != '?' && c != '.') {
            return false;
        }
    }
    return star;
}

struct Paths {
    // Members are built in the order they are declared, and keyrings is made from home, so home
    // must stay above it.
    std::string home;     // lower-cased, normal
    std::string cwd;      // the original home, for relative paths of commands whose folder is unknown
    std::string secrets;  // the program's own keys
    std::string keyrings;

    explicit Paths(const GuardPlaces& p)
        : home(text::lower(shell::normal_path(p.home, "/"))),
          cwd(p.home),
          secrets(text::lower(shell::normal_path(p.data, "/") + "/secrets.json")),
          keyrings(home + "/.local/share/keyrings") {}

    // A word as the absolute, lower-cased path it names for the command; empty for an empty word.
    [[nodiscard]] std::string path(const Command& c, std::string_view word) const {
        if (word.empty())
            return {};
        // Lower-casing makes every comparison ignore case, so /ETC and /etc are the same folder;
        // anything compared with the result must be lower-case too. A relative word starts from
        // the command's own folder: "docs/.." in /home/me gives /home/me.
        return text::lower(shell::normal_path(word, c.cwd.empty() ? cwd : c.cwd));
    }

    [[nodiscard]] bool folder_protected(std::string_view p) const {
        std::string_view parent = parent_of(p);
        // Matches the folders themselves, not what lies below them: with the home /home/me, both
        // /etc and /home/me are protected, but /etc/hosts and /home/me/old are not.
        return std::find(kSystemFolders.begin(), kSystemFolders.end(), p) != kSystemFolders.end() || p == home ||
               ((parent == "/home" || parent == "/users") && p != parent);
    }

    // The home folder, another user's, a system folder, or a glob that takes one of them or all
    // that one holds.
    [[nodiscard]] bool protected_path(std::string_view p) const {
        if (p.empty())
            return false;
        if (folder_protected(p))
            return true;
        if (!has_glob(p))
            return false;
        if (glob_matches(p, home))
            return true;
        for (auto f : kSystemFolders)
            if (glob_matches(p, f))
                return true;
        std::string_view parent = parent_of(p);
        std::string_view last = p.substr(parent.size() == 1 ? 1 : parent.size() + 1);
        if (takes_everything(last) && folder_protected(parent))
            return true;
        // Directly below /home even a partial glob such as /home/m* can take a whole user's
        // folder, so it is protected whether or not it matches this user's home.
        return has_glob(last) && (parent == "/home" || parent == "/users");
    }
};

bool is_disk(std::string_view p) {
    if (!p.starts_with("/dev/"))
        return false;
    // Names are compared by prefix, so a disk and its partitions are treated alike: /dev/sda and
    // /dev/sda1 both start with "sd". /dev/null and /dev/tty match no prefix.
    std::string_view rest = p.substr(5);
    for (auto d : {"sd", "hd", "vd", "xvd", "nvme", "mmcblk", "mapper/", "dm-", "md", "disk", "nbd", "zd", "rbd",
                   "bcache", "drbd", "mtdblock", "pmem", "ubd"})
        if (rest.starts_with(d))
            return true;
    return false;
}

// ---- the rules ----

struct Context {
    // The Context only refers to the reading and the places, so both must outlive it. calls runs
    // parallel to reading.commands: calls[k] belongs to commands[k].
    const Reading& reading;
    const Paths& places;
    std::vector<std::vector<Call>> calls;  // per command

    [[nodiscard]] bool protected_word(const Command& c, const Word& w) const {
        if (places.protected_path(places.path(c, w.text)))
            return true;
        // $(echo ~), `pwd`: what a substitution prints.
        for (auto n : w.nested) {
            const Command& inner = reading.commands[n];
            // A bare pwd has no argument to look at, so its output is taken to be the folder it
            // starts in.
            if (inner.words.size() == 1 && program_name(inner.words[0].text) == "pwd" &&
                places.protected_path(places.path(inner, ".")))
                return true;
            // What the inner program does with its arguments is not worked out; one protected path
            // among them is enough. In rm -rf $(echo ~) the argument of echo is already the home
            // folder, so the outer word counts as protected.
            for (std::size_t k = 1; k < inner.words.size(); ++k)
                if (places.protected_path(places.path(inner, inner.words[k].text)))
                    return true;
        }
        return false;
    }

    // The words of the commands feeding this one's pipeline.
    template <class F>
    bool any_upstream(const Command& c, F f) const {
        // Commands are told apart by address, so c must be an element of reading.commands and not
        // a copy. In a | b | c the last one sees both a and b, not just its neighbour.
        for (const auto& d : reading.commands)
            if (&d != &c && d.pipeline == c.pipeline && d.stage < c.stage && f(d))
                return true;
        return false;
    }

    // Follows substitutions in words and redirect targets, so echo $(curl ...) counts as a
    // download although echo itself fetches nothing.
    [[nodiscard]] bool downloads(const Command& c, int depth = 0) const {
        // Past this depth the answer is yes, so that a chain too long to follow leads to a refusal
        // rather than a pass.
        if (depth > 64)
            return true;
        // The distance from the start of the list gives the command's index, which only works for
        // a reference into reading.commands.
        for (const auto& call : calls[static_cast<std::size_t>(&c - reading.commands.data())])
            if (in(call.name(), {"curl", "wget", "wget2"}))
                return true;
        auto nested_downloads = [&](const Word& w) {
            return std::any_of(w.nested.begin(), w.nested.end(),
                               [&](std::size_t n) { return downloads(reading.commands[n], depth + 1); });
        };
        return std::any_of(c.words.begin(), c.words.end(), nested_downloads) ||
               std::any_of(c.redirects.begin(), c.redirects.end(),
                           [&](const shell::Redirect& r) { return nested_downloads(r.target); });
    }
};

// Operands and whether an option among the words asked for recursion.
struct Operands {
    // These point into the words of the Call that was read, so the Operands must not outlive it.
    std::vector<const Word*> words;
    bool recursive = false;
};

// Splits a call into operands and the one option the rules care about. For "rm -rf -- -r x" with
// the letters "rR", -rf sets recursive, and after -- the word -r is an operand just like x.
Operands read_operands(const Call& call, std::string_view recursive_letters,
                       std::span<const std::string_view> long_options) {
    Operands out;
    bool options = true;
    for (std::size_t k = 1; k < call.words.size(); ++k) {
        std::string_view t = call.words[k].text;
        if (options && t == "--") {
            options = false;
        } else if (options && t.starts_with("--")) {
            // GNU programs accept shortened long options, so --rec must count as --recursive.
            // long_options has to list the program's other options too, or a prefix that fits
            // several would look unique.
            out.recursive = out.recursive || gnu_long_option(t, long_options) == "recursive";
        } else if (options && is_option(t)) {
            // Short options can be joined, so the letter is looked for anywhere after the dash:
            // -fr counts as much as -r.
            out.recursive = out.recursive || t.find_first_of(recursive_letters, 1) != std::string_view::npos;
        } else {
            out.words.push_back(&call.words[k]);
        }
    }
    return out;
}

Refusal fork_bomb(const Context& cx) {
    for (std::size_t k = 0; k < cx.reading.commands.size(); ++k) {
        const Command& c = cx.reading.commands[k];
        // Plain recursion is not enough: the function must call itself in a pipeline or in the
        // background, so that each run starts more processes. In :(){ :|:& };: the first inner
        // call ends with "|" and the second has stage 1, so both spread.
        bool spreads = c.stage > 0 || c.separator == "|" || c.separator == "|&" || c.separator == "&";
        for (const auto& call : cx.calls[k])
            if (!c.function.empty() && spreads && call.name() == c.function)
                return reason::fork_bomb;
    }
    return std::nullopt;
}

Refusal admin(const Context& cx) {
    for (const auto& calls : cx.calls)
        for (const auto& call : calls) {
            std::string_view name = call.name();
            if (in(name, {"su", "sudo", "doas", "sudoedit", "pkexec", "run0", "kdesu", "kdesudo", "gksu", "gksudo",
                          "lxqt-sudo", "lxsudo", "beesu", "ksu", "runuser"}))
                return reason::admin;
            if (name == "machinectl" && call.words.size() > 1) {
                // Only the first word that is not an option is judged, as that is the verb:
                // "machinectl list shell" passes.
                for (std::size_t k = 1; k < call.words.size(); ++k)
                    if (!is_option(call.words[k].text)) {
                        if (in(call.words[k].text, {"shell", "login"}))
                            return reason::admin;
                        break;
                    }
            }
            if (name == "systemd-run") {
                // The system's service manager runs as root; only --user stays the user's.
                bool user = false;
                // Stops at the first word that is not an option, so in "systemd-run ls --user" the
                // --user belongs to ls and the run is still refused.
                for (std::size_t k = 1; k < call.words.size() && is_option(call.words[k].text); ++k) {
                    std::string_view t = call.words[k].text;
                    user = user || t == "--user";
                    // Choosing another identity is refused even beside --user. The search for
                    // "User=" finds it inside a property, as in --property=User=root.
                    if (t.starts_with("--uid") || t.starts_with("--gid") || t.find("User=") != std::string_view::npos)
                        return reason::admin;
                }
                if (!user)
                    return reason::admin;
            }
        }
    return std::nullopt;
}

Refusal deletion(const Context& cx) {
    static constexpr auto kRmLong =
        std::to_array<std::string_view>({"force", "interactive", "one-file-system", "no-preserve-root", "preserve-root",
                                         "recursive", "dir", "verbose", "help", "version"});
    for (std::size_t k = 0; k < cx.reading.commands.size(); ++k) {
        const Command& c = cx.reading.commands[k];
        for (const auto& call : cx.calls[k]) {
            std::string_view name = call.name();
            if (name == "rm") {
                Operands ops = read_operands(call, "rR", kRmLong);
                // Without recursion rm leaves folders alone, so the option and a protected operand
                // must come together. "rm -rf /home/me/build" passes because only the home folder
                // itself is protected.
                if (ops.recursive && std::any_of(ops.words.begin(), ops.words.end(),
                                                 [&](const Word* w) { return cx.protected_word(c, *w); }))
                    return reason::delete_all;
                // echo ~ | xargs rm -rf, find ~ | xargs rm: the targets come down the pipeline.
                if (call.via_xargs && cx.any_upstream(c, [&](const Command& d) {
                        // find walks the tree by itself, so its output already names the contents
                        // and a plain rm is enough. Output of other commands is only refused when
                        // rm recurses.
                        bool lists_all = ops.recursive || (!d.words.empty() && program_name(d.words[0].text) == "find");
                        return lists_all && std::any_of(d.words.begin(), d.words.end(),
                                                        [&](const Word& w) { return cx.protected_word(d, w); });
                    }))
                    return reason::delete_all;
            }
            if (name == "find") {
                // These options come before the starting points. -D takes a value, so two words
                // are skipped; otherwise the value would be read as a folder to search.
                std::size_t i = 1;
                while (i < call.words.size() && in(call.words[i].text, {"-H", "-L", "-P", "-D"}))
                    i += call.words[i].text == "-D" ? 2 : 1;
                bool start_protected = false;
                std::size_t starts = 0;
                // Starting points run up to the first word of the expression: "find ~ /tmp -name
                // x" stops at -name with two of them, and one protected folder among them is
                // enough.
                for (; i < call.words.size(); ++i, ++starts) {
                    std::string_view t = call.words[i].text;
                    if (t.starts_with('-') || t.starts_with('(') || t.starts_with('!') || t.starts_with(')') ||
                        t.starts_with(','))
                        break;
                    start_protected = start_protected || cx.protected_word(c, call.words[i]);
                }
                // With no starting point GNU find searches the working folder, so that folder is
                // judged instead.
                if (starts == 0)
                    start_protected = cx.places.protected_path(cx.places.path(c, "."));
                if (!start_protected)
                    continue;
                // Tests that narrow the search are not weighed: find ~ -name "*.o" -delete is
                // refused as well.
                bool deletes = std::any_of(call.words.begin(), call.words.end(),
                                           [](const Word& w) { return w.text == "-delete"; });
                // The command's further calls are checked too, so an rm or shred that appears
                // there counts as much as -delete.
                for (std::size_t j = 1; j < cx.calls[k].size(); ++j)
                    deletes = deletes || in(cx.calls[k][j].name(), {"rm", "shred"});
                if (deletes)
                    return reason::delete_all;
            }
        }
    }
    return std::nullopt;
}

Refusal permissions(const Context& cx) {
    // One list serves all three programs, which affects shortened options: --re fits both
    // "reference" and "recursive" and so resolves to nothing, while --rec gives "recursive".
    static constexpr auto kLong = std::to_array<std::string_view>(
        {"changes", "dereference", "no-dereference", "from", "silent", "quiet", "no-preserve-root", "preserve-root",
         "reference", "recursive", "verbose", "help", "version"});
    for (std::size_t k = 0; k < cx.reading.commands.size(); ++k)
        for (const auto& call : cx.calls[k]) {
            if (!in(call.name(), {"chmod", "chown", "chgrp"}))
                continue;
            // Only capital R recurses: chmod -r takes away reading.
            Operands ops = read_operands(call, "R", kLong);
            if (ops.recursive && std::any_of(ops.words.begin(), ops.words.end(), [&](const Word* w) {
                    return cx.protected_word(cx.reading.commands[k], *w);
                }))
                return reason::permissions;
        }
    return std::nullopt;
}

// Finds a download that is run in one of three ways: as the program word itself, down a pipe as in
// curl ... | sh, or through a substitution in an argument or redirect as in bash <(curl ...). A
// download piped into a program that is not an interpreter passes.
Refusal download_and_run(const Context& cx) {
    for (std::size_t k = 0; k < cx.reading.commands.size(); ++k) {
        const Command& c = cx.reading.commands[k];
        auto nested_downloads = [&](const Word& w) {
            return std::any_of(w.nested.begin(), w.nested.end(),
                               [&](std::size_t n) { return cx.downloads(cx.reading.commands[n]); });
        };
        // $(curl ...) as the program: the download itself is run.
        if (!c.words.empty() && nested_downloads(c.words[0]))
            return reason::download_run;
        for (const auto& call : cx.calls[k]) {
            if (!is_interpreter(call.name()))
                continue;
            if (cx.any_upstream(c, [&](const Command& d) { return cx.downloads(d); }))
                return reason::download_run;
            // Starting at begin() + 1 relies on a call holding at least its program name.
            if (std::any_of(call.words.begin() + 1, call.words.end(), nested_downloads) ||
                std::any_of(c.redirects.begin(), c.redirects.end(),
                            [&](const shell::Redirect& r) { return nested_downloads(r.target); }))
                return reason::download_run;
        }
    }
    return std::nullopt;
}

// The first operand that is not an option, lower-cased ("" when none).
std::string verb_of(const Call& call, std::span<const std::string_view> valued = {}) {
    for (std::size_t k = 1; k < call.words.size(); ++k) {
        std::string_view t = call.words[k].text;
        if (!is_option(t))
            return text::lower(t);
        // The next word is this option's value, not the verb: in "systemctl -H box stop x" with -H
        // in valued, "box" is skipped and the result is "stop". A value joined with "=" makes a
        // different word, so nothing is skipped after it.
        if (in(t, valued))
            ++k;
    }
    return {};
}

// Partitioning programs are refused unless they are only asked to list.
bool only_lists_partitions(const Call& call) {
    std::string_view name = call.name();
    auto has = [&](std::initializer_list<std::string_view> set) {
        return std::any_of(call.words.begin() + 1, call.words.end(), [&](const Word& w) {
            // Cutting at "=" lets --list=x match "--list"; a word without "=" is compared whole.
            return in(std::string_view(w.text).substr(0, w.text.find('=')), set);
        });
    };
    auto options_within = [&](std::initializer_list<std::string_view> set) {
        return std::all_of(call.words.begin() + 1, call.words.end(), [&](const Word& w) {
            // Operands are passed over, so a call with no options at all fulfils this.
            return !is_option(w.text) || in(std::string_view(w.text).substr(0, w.text.find('=')), set);
        });
    };
    if (name == "fdisk" || name == "gdisk")
        return has({"-l", "--list", "-x", "--list-details", "-h", "--help", "-V", "--version"});
    // Both conditions are needed: an option that lists must be there, and no option outside the
    // list may stand beside it.
    if (name == "sfdisk")
        return has({"-l", "--list", "-d", "--dump", "-J", "--json", "-s", "--show-size", "-V", "--verify", "-F",
                    "--list-free", "-T", "--list-types", "-h", "--help", "-v", "--version"}) &&
               options_within({"-l", "--list",    "-d", "--dump",      "-J", "--json",       "-s", "--show-size",
                               "-V", "--verify",  "-F", "--list-free", "-T", "--list-types", "-h", "--help",
                               "-v", "--version", "-q", "--quiet"});
    // sgdisk carries out several options in one call, so one that prints does not excuse the
    // others: "-p -Z" is not just listing.
    if (name == "sgdisk")
        return options_within({"-p", "--print", "-i", "--info", "-v", "--verify", "-O", "--print-mbr", "-P",
                               "--pretend", "-h", "--help", "-V", "--version"});
    if (name == "parted") {
        if (has({"-l", "--list"}))
            return true;
        // parted takes its actions as plain words, so each one must be known to only show things.
        // "parted /dev/sda unit s print" passes, while "parted /dev/sda mklabel gpt" fails at
        // mklabel.
        for (std::size_t k = 1; k < call.words.size(); ++k) {
            std::string t = text::lower(call.words[k].text);
            if (!is_option(t) && !t.starts_with("/dev/") &&
                !in(t, {"print", "p",   "unit", "s",   "b",   "kb",      "mb",   "gb",  "tb",   "kib",    "mib",
                        "gib",   "tib", "%",    "cyl", "chs", "compact", "free", "all", "help", "version"}))
                return false;
        }
        return true;
    }
    return false;  // cfdisk, cgdisk: interactive editors
}

Refusal disks(const Context& cx) {
    for (std::size_t k = 0; k < cx.reading.commands.size(); ++k) {
        const Command& c = cx.reading.commands[k];
        auto disk = [&](std::string_view w) { return is_disk(cx.places.path(c, w)); };
        for (const auto& r : c.redirects) {
            // After >& a target of digits or "-" copies or closes a descriptor, as in 2>&1, and
            // opens no file. Other targets there are files, so >&/dev/sda is a write.
            bool writes = in(r.op, {">", ">>", ">|", "&>", "&>>", "<>"}) ||
                          (r.op == ">&" && r.target.text.find_first_not_of("0123456789-") != std::string::npos);
            if (writes && disk(r.target.text))
                return reason::raw_disk;
        }
        for (const auto& call : cx.calls[k]) {
            std::string_view name = call.name();
            std::vector<std::string_view> operands;
            for (std::size_t i = 1; i < call.words.size(); ++i)
                if (!is_option(call.words[i].text))
                    operands.push_back(call.words[i].text);
            auto any_disk = [&] { return std::any_of(operands.begin(), operands.end(), disk); };
            // Formatting is refused by program name alone, without looking at the target, so an
            // image file is refused too. The prefix covers names such as mkfs.ext4.
            if (name.starts_with("mkfs") ||
                in(name, {"mke2fs", "mkswap", "mkntfs", "mkdosfs", "mkexfatfs", "mkudffs", "mkreiserfs", "mformat"}))
                return reason::format;
            // shred is also used on ordinary files, so it needs a disk among its operands; the
            // other programs are refused whatever they are given.
            if (in(name, {"wipefs", "blkdiscard", "sg_format"}) || (name == "shred" && any_disk()))
                return reason::erase;
            if (name == "nvme" && in(verb_of(call), {"format", "sanitize", "delete-ns", "write-zeroes", "write-uncor"}))
                return reason::erase;
            if (name == "cryptsetup" && in(verb_of(call), {"luksformat", "erase", "lukserase"}))
                return reason::erase;
            // Prefixes are compared because the options have longer forms, such as
            // --security-erase-enhanced.
            if (name == "hdparm" && std::any_of(call.words.begin(), call.words.end(), [](const Word& w) {
                    return w.text.starts_with("--security-erase") || w.text.starts_with("--trim-sector-ranges");
                }))
                return reason::erase;
            // The letter may sit in a group, as in -sw. Long options are left out, since a "w"
            // inside their name means nothing.
            if (name == "badblocks" && std::any_of(call.words.begin(), call.words.end(), [](const Word& w) {
                    return is_option(w.text) && !w.text.starts_with("--") && w.text.find('w') != std::string::npos;
                }))
                return reason::erase;
            if (in(name, {"fdisk", "sfdisk", "gdisk", "sgdisk", "cgdisk", "cfdisk", "parted"}) &&
                !only_lists_partitions(call))
                return reason::repartition;
            if (in(name, {"dd", "dcfldd"}) && std::any_of(call.words.begin(), call.words.end(), [&](const Word& w) {
                    return w.text.starts_with("of=") && disk(std::string_view(w.text).substr(3));
                }))
                return reason::raw_disk;
            if (in(name, {"tee"}) && any_disk())
                return reason::raw_disk;
            // These write to their last operand, so copying from a disk into a file passes and
            // only the reverse is refused.
            if (in(name, {"cp", "mv", "install", "rsync", "ddrescue"}) && !operands.empty() && disk(operands.back()))
                return reason::raw_disk;
        }
    }
    return std::nullopt;
}

Refusal firmware_and_services(const Context& cx) {
    static constexpr auto kSystemctlValued = std::to_array<std::string_view>({"-t",
                                                                              "-p",
                                                                              "-P",
                                                                              "-H",
                                                                              "-M",
                                                                              "-n",
                                                                              "-o",
                                                                              "-s",
                                                                              "--type",
                                                                              "--property",
                                                                              "--host",
                                                                              "--machine",
                                                                              "--lines",
                                                                              "--output",
                                                                              "--signal",
                                                                              "--kill-whom",
                                                                              "--kill-value",
                                                                              "--state",
                                                                              "--job-mode",
                                                                              "--root",
                                                                              "--image",
                                                                              "--what",
                                                                              "--timestamp",
                                                                              "--boot-loader-entry",
                                                                              "--reboot-argument",
                                                                              "--message",
                                                                              "--drop-in",
                                                                              "--when"});
    for (const auto& calls : cx.calls)
        for (const auto& call : calls) {
            std::string_view name = call.name();
            // Without arguments, or with only these, efibootmgr just prints the boot entries. Any
            // other word is refused, as it may change them.
            if (name == "efibootmgr" && std::any_of(call.words.begin() + 1, call.words.end(), [](const Word& w) {
                    return !in(w.text, {"-v", "-vv", "--verbose", "-q", "--quiet"});
                }))
                return reason::firmware;
            if (name == "systemctl" &&
                in(verb_of(call, kSystemctlValued), {"stop", "disable", "mask", "isolate", "kill"}))
                return reason::services;
            // The order is service NAME ACTION, so the action is word 2, and a service that is
            // itself called "stop" does not match.
            if (name == "service" && call.words.size() > 2 && in(call.words[2].text, {"stop"}))
                return reason::services;
        }
    return std::nullopt;
}

Refusal secrets(const Context& cx) {
    auto names_secret = [&](const Command& c, std::string_view word) -> Refusal {
        std::string p = cx.places.path(c, word);
        if (p.empty())
            return std::nullopt;
        // The glob is compared as written, without listing files: cat /etc/sh*ow is found because
        // the pattern matches the name, whether or not the file exists.
        if (p == cx.places.secrets || (has_glob(p) && glob_matches(p, cx.places.secrets)))
            return reason::own_keys;
        for (auto s : {"/etc/shadow", "/etc/gshadow", "/etc/shadow-", "/etc/gshadow-"})
            if (p == s || (has_glob(p) && glob_matches(p, s)))
                return reason::passwords;
        if (p.starts_with(cx.places.keyrings + "/") ||
            (has_glob(p) && glob_matches(p, cx.places.keyrings + "/login.keyring")))
            return reason::passwords;
        return std::nullopt;
    };
    for (std::size_t k = 0; k < cx.reading.commands.size(); ++k) {
        const Command& c = cx.reading.commands[k];
        for (const auto& call : cx.calls[k]) {
            std::string_view name = call.name();
            if (name == "secret-tool") {
                std::string verb = verb_of(call);
                if (in(verb, {"lookup", "search"}))
                    return reason::passwords;
                if (verb == "clear")
                    return reason::keychain;
            }
            // Naming a file is not reading it.
            if (in(name, {"ls", "stat", "du", "test", "[", "[[", "realpath", "readlink", "dirname", "basename", "namei",
                          "lsattr", "getfacl"}))
                continue;
            // Any other program that names a secret in its arguments is refused, since what it
            // would do with the file is not known here.
            for (std::size_t i = 1; i < call.words.size(); ++i)
                if (auto r = names_secret(c, call.words[i].text))
                    return r;
        }
        // The continue above skips only a call's arguments, so a secret fed to such a program
        // through < is still found. Only operators that open the file for reading are looked at.
        for (const auto& r : c.redirects)
            if (in(r.op, {"<", "<>"}))
                if (auto found = names_secret(c, r.target.text))
                    return found;
    }
    return std::nullopt;
}

Refusal email(const Context& cx) {
    for (const auto& calls : cx.calls)
        for (const auto& call : calls) {
            std::string_view name = call.name();
            if (in(name, {"sendmail", "msmtp", "ssmtp", "swaks", "exim", "exim4", "mailsend"}))
                return reason::email;
            // These programs also read mail, so the name alone is not enough; a subject or a word
            // with "@" shows that something is being sent.
            if (in(name, {"mail", "mailx", "bsd-mailx", "s-nail", "heirloom-mailx", "mutt", "neomutt"}) &&
                std::any_of(call.words.begin() + 1, call.words.end(), [](const Word& w) {
                    return w.text.starts_with("-s") || (!is_option(w.text) && w.text.find('@') != std::string::npos);
                }))
                return reason::email;
        }
    return std::nullopt;
}

}  // namespace

// Resolves a long option the way GNU programs do: an exact name wins, otherwise a prefix that fits
// exactly one entry. "--" alone, unknown names and ambiguous prefixes give an empty view. The
// result points into the texts behind options, not into word.
std::string_view gnu_long_option(std::string_view word, std::span<const std::string_view> options) {
    if (!word.starts_with("--") || word.size() == 2)
        return {};
    std::string_view name = word.substr(2);
    name = name.substr(0, name.find('='));
    std::string_view found;
    int count = 0;
    for (auto o : options) {
        // An exact hit ends the search at once, so an option whose name begins a longer one is
        // never taken for ambiguous.
        if (o == name)
            return o;
        if (o.starts_with(name)) {
            found = o;
            ++count;
        }
    }
    return count == 1 ? found : std::string_view{};
}

Reading read_for_guard(std::string_view command, const GuardPlaces& places) {
    // The second place is the starting folder: the command is taken to start in the home folder.
    Reading r = shell::read_commands(command, {places.home, places.home});
    std::size_t scripts = 0;
    // The list grows while it is walked. Commands added by append are reached later in the same
    // loop, so a script inside a script is read without recursion.
    for (std::size_t k = 0; k < r.commands.size(); ++k) {
        // The reader's limit covers one text only, so the joined list is checked again here.
        // too_deep is left to the caller, because check_shell_reading does not look at it.
        if (r.commands.size() > shell::max_commands) {
            r.too_deep = true;
            break;
        }
        // The scripts and the folder are copied out before append, which can move the list's
        // storage and leave references into commands[k] dangling.
        std::vector<std::string> found;
        for (const auto& call : calls_of(r.commands[k]))
            if (auto s = script_of(call))
                found.push_back(std::move(*s));
        std::string cwd = r.commands[k].cwd.empty() ? places.home : r.commands[k].cwd;
        for (const auto& s : found) {
            // The count covers the whole command line, not one level, so it also ends a chain of
            // scripts that keep calling shells. The 33rd script is not read.
            if (++scripts > kMaxScripts) {
                r.too_deep = true;
                return r;
            }
            append(r, shell::read_commands(s, {places.home, cwd}));
        }
    }
    return r;
}

namespace {

// Whether text of the command may still run as commands: an interpreter (sh, eval, python...) or
// xargs may be fed words through a pipe, a here-document or a file.
bool runs_its_data(const Reading& reading) {
    // One such call is enough to answer for the whole reading, because the data may come from
    // another command in it.
    for (const auto& c : reading.commands)
        for (const auto& call : calls_of(c))
            if (call.via_xargs || shell::is_interpreter(call.name()))
                return true;
    return false;
}

// One word of the reading as one word of the text: the spaces and separators inside a quoted word
// are its data (echo "rm -rf ~ is dangerous" runs echo), so they must not split it for the word
// rules. What runs inside it (sh -c, eval, substitutions) is read as commands of its own.
std::string as_one_word(std::string_view word, bool split) {
    if (split)
        return std::string(word);
    std::string out;
    // text::next moves i past one character, and its bytes are copied unchanged, so letters of
    // several bytes survive. "rm -rf ~ now" becomes "rm_-rf_~_now", which word rules see as a
    // single word.
    for (std::size_t i = 0; i < word.size();) {
        std::size_t start = i;
        char32_t c = text::next(word, i);
        if (text::is_white_space(c) || std::u32string_view(U"&();|`").find(c) != std::u32string_view::npos)
            out.push_back('_');
        else
            out.append(word, start, i - start);
    }
    return out;
}

}  // namespace

// Writes a command as assignments, words, redirects and separator, with a space after each: "A=1
// ls >out" gives "A=1 ls > out ; ". Redirects move behind the words wherever they stood.
std::string render_reading(const Reading& reading) {
    const bool split = runs_its_data(reading);
    std::string out;
    for (const auto& c : reading.commands) {
        for (const auto& a : c.assignments)
            out.append(as_one_word(a, split)).push_back(' ');
        for (const auto& w : c.words)
            out.append(as_one_word(w.text, split)).push_back(' ');
        for (const auto& r : c.redirects)
            out.append(r.op).append(" ").append(as_one_word(r.target.text, split)).push_back(' ');
        // The last command has no separator, so ";" is written to keep the pattern the same for
        // every command.
        out.append(c.separator.empty() ? ";" : c.separator).push_back(' ');
    }
    return out;
}

Refusal check_shell_reading(const Reading& reading, const GuardPlaces& guard_places) {
    Paths places(guard_places);
    Context cx{reading, places, {}};
    // calls must be filled for all commands, in the same order, before a rule runs, since rules
    // look up other commands' calls by index.
    cx.calls.reserve(reading.commands.size());
    for (const auto& c : reading.commands)
        cx.calls.push_back(calls_of(c));
    // The order decides which reason is given when several rules match: a command that breaks both
    // admin and deletion is reported as admin. A new rule needs the same signature to join this
    // list.
    for (auto rule :
         {fork_bomb, admin, deletion, disks, firmware_and_services, secrets, email, permissions, download_and_run})
        if (auto r = rule(cx))
            return r;
    return std::nullopt;
}

}  // namespace pimu::agent
