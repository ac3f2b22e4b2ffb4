/*
 * Turns a parsed simple command into the programs it runs, and pulls out the script text handed to
 * a shell or eval. calls_of peels wrappers off the command with unwrap, then does the same for the
 * commands after find's -exec options. script_of takes one resulting Call and returns the text
 * that shell would execute. A Call holds a pointer and a span into its Command, so the Command
 * must outlive it.
 */
#include "agent/shell_calls.hpp"

#include <algorithm>
#include <array>

namespace pimu::agent::shell {

namespace {

// Programs that run the program named in their arguments. `valued`: short options followed by a
// value; `operands`: words between the options and the program (timeout's duration...).
struct Wrapper {
    std::string_view name;
    std::string_view valued;
    int operands;
};
constexpr auto kWrappers = std::to_array<Wrapper>({
    {"env", "uCS", 0},
    {"nice", "n", 0},
    {"nohup", "", 0},
    {"builtin", "", 0},
    {"command", "", 0},
    {"exec", "a", 0},
    {"time", "fo", 0},
    {"timeout", "sk", 1},
    {"stdbuf", "ioe", 0},
    {"ionice", "cn", 0},
    {"setsid", "", 0},
    {"chrt", "", 1},
    {"taskset", "", 1},
    {"xargs", "adEILnPs", 0},
    {"busybox", "", 0},
    {"unbuffer", "", 0},
    {"nocache", "", 0},
    {"flock", "wE", 1},
    {"strace", "oepsSuIbPE", 0},
    {"ltrace", "oepsSuAaDln", 0},
    {"watch", "nd", 0},
    {"chronic", "", 0},
    {"prlimit", "", 0},
    {"systemd-inhibit", "", 0},
});

// Each pass drops one wrapper. For "nice -n 5 timeout 10 rm x" the first pass skips -n and 5, the
// second skips the operand 10, and "rm x" is left. The words come back empty when a wrapper names
// no program, so callers check that before name().
Call unwrap(const Command& c, std::span<const Word> words) {
    Call call{&c, words};
    for (int depth = 0; depth < 16 && !call.words.empty(); ++depth) {
        std::string_view name = call.name();
        auto w = std::find_if(kWrappers.begin(), kWrappers.end(), [&](const Wrapper& x) { return x.name == name; });
        if (w == kWrappers.end())
            break;
        call.via_xargs = call.via_xargs || name == "xargs";
        std::size_t k = 1;
        bool options = true;
        int operands = w->operands;
        while (k < call.words.size()) {
            std::string_view t = call.words[k].text;
            if (options && t == "--") {
                options = false;
            } else if (options && is_option(t)) {
                // Only a two-character option takes the next word: -n 5 uses two words, while -n5
                // carries its own value.
                if (t.size() == 2 && w->valued.find(t[1]) != std::string_view::npos)
                    ++k;
            } else if (name == "env" && t.find('=') != std::string_view::npos && t.front() != '=') {
            } else if (operands > 0) {
                --operands;
            } else {
                break;
            }
            ++k;
        }
        // A valued option at the very end pushes k past the words: "nice -n" has 2 words and k
        // reaches 3. The clamp keeps subspan in range.
        call.words = call.words.subspan(std::min(k, call.words.size()));
    }
    return call;
}

}  // namespace

bool in(std::string_view w, std::span<const std::string_view> set) {
    return std::find(set.begin(), set.end(), w) != set.end();
}

bool in(std::string_view w, std::initializer_list<std::string_view> set) {
    return in(w, std::span<const std::string_view>(set.begin(), set.size()));
}

bool is_option(std::string_view w) {
    return w.size() > 1 && w.front() == '-';
}

std::string_view program_name(std::string_view w) {
    if (w.size() > 1 && w.front() == '=')
        w.remove_prefix(1);
    if (auto k = w.rfind('/'); k != std::string_view::npos)
        w.remove_prefix(k + 1);
    return w;
}

std::string_view Call::name() const {
    // Needs at least one word; calls_of never returns a Call without one.
    return program_name(words[0].text);
}

std::vector<Call> calls_of(const Command& c) {
    std::vector<Call> calls;
    if (c.words.empty())
        return calls;
    Call main = unwrap(c, c.words);
    if (main.words.empty())
        return calls;
    calls.push_back(main);
    if (main.name() == "find") {
        auto w = main.words;
        for (std::size_t k = 1; k < w.size(); ++k) {
            if (!in(w[k].text, {"-exec", "-execdir", "-ok", "-okdir"}))
                continue;
            std::size_t end = k + 1;
            while (end < w.size() && w[end].text != ";" && w[end].text != "+")
                ++end;
            if (end > k + 1) {
                // For "find . -exec rm {} ;" k is 2 and end is 5, so the span takes the 2 words
                // from index 3: "rm {}".
                Call sub = unwrap(c, w.subspan(k + 1, end - k - 1));
                if (!sub.words.empty())
                    calls.push_back(sub);
            }
            k = end;
        }
    }
    return calls;
}

bool is_shell(std::string_view name) {
    return in(name,
              {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ksh93", "yash", "rbash", "posh", "fish", "csh", "tcsh"});
}

bool is_interpreter(std::string_view name) {
    if (is_shell(name) || in(name, {"eval", "source", ".", "perl", "ruby", "node", "nodejs", "php", "tclsh", "pwsh"}))
        return true;
    return name.starts_with("python") || name.starts_with("pypy") || name.starts_with("lua");
}

std::optional<std::string> script_of(const Call& call) {
    std::string_view name = call.name();
    if (name == "eval") {
        std::string joined;
        for (std::size_t k = 1; k < call.words.size(); ++k)
            joined.append(k > 1 ? " " : "").append(call.words[k].text);
        // As in the shell, the arguments are joined by single spaces before they are read again. A
        // bare eval gives an empty script, not nullopt.
        return joined;
    }
    if (!is_shell(name))
        return std::nullopt;
    bool dash_c = false;
    for (std::size_t k = 1; k < call.words.size(); ++k) {
        std::string_view t = call.words[k].text;
        if (t.starts_with("--"))
            continue;
        if (t.size() > 1 && (t.front() == '-' || t.front() == '+')) {
            // The c may share a word with other letters, as in -lc.
            dash_c = dash_c || t.find('c', 1) != std::string_view::npos;
            if (in(t, {"-o", "+o", "-O", "+O"}))
                ++k;
            continue;
        }
        if (dash_c)
            return std::string(t);
        return std::nullopt;  // a script file
    }
    // Reached only when no operand was found, so the shell reads its commands from standard input.
    for (const auto& r : call.cmd->redirects)
        if (in(r.op, {"<<", "<<-", "<<<"}))
            return r.target.text;
    return std::nullopt;
}

}  // namespace pimu::agent::shell
