/*
 * Turns recorded samples into the text of a command and builds the prompt that tells the
 * recogniser which application names to expect. The folders to search lead to desktop entries,
 * their names are gathered, and those that fit are appended to a fixed base prompt. Transcription
 * then tries the models in turn with the prompt it is given and returns the first usable
 * transcript in normalised form. Nothing is kept from one call to the next.
 */
#include "voice/transcription.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "voice/phrases.hpp"
#include "voice/server.hpp"

namespace fs = std::filesystem;

namespace pimu::voice {

namespace {

// The Name of a desktop entry's main group; empty when it has none or should not be shown.
std::string entry_name(const fs::path& file) {
    std::ifstream in(file);
    std::string line, name;
    bool main_group = false;
    while (std::getline(in, line)) {
        if (line.starts_with('[')) {
            // Other groups, such as "[Desktop Action new-window]", carry Name keys of their own,
            // which must not be taken for the application's.
            main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!main_group)
            continue;
        if (line == "NoDisplay=true" || line == "Hidden=true")
            return {};
        if (line.starts_with("Name=") && name.empty())
            name = text::trim_lossy(line.substr(5));
    }
    return name;
}

}  // namespace

std::vector<std::string> application_names(const std::vector<fs::path>& folders) {
    std::vector<std::string> names;
    for (const auto& folder : folders) {
        std::error_code ec;
        // With the error code overloads a missing or unreadable folder throws nothing: it ends its
        // own loop, and the next folder starts with a fresh code.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().extension() != ".desktop")
                continue;
            auto name = entry_name(it->path());
            if (!name.empty())
                names.push_back(std::move(name));
        }
    }
    return names;
}

std::vector<fs::path> application_folders() {
    std::vector<fs::path> out;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // A relative path is ignored in favour of the default, as the XDG base directory rules ask.
    out.push_back((data_home && *data_home == '/') ? fs::path(data_home) / "applications"
                                                   : home_dir() / ".local/share/applications");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = (dirs && *dirs) ? dirs : "/usr/local/share:/usr/share";
    // Empty and relative parts are skipped: "/a::b:/c" yields "/a/applications" and
    // "/c/applications".
    while (!list.empty()) {
        auto colon = list.find(':');
        auto dir = list.substr(0, colon);
        if (dir.starts_with('/'))
            out.push_back(fs::path(dir) / "applications");
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return out;
}

// A name found anywhere in the base prompt is left out, even as part of a longer word; an empty
// name is dropped by the same test.
std::string command_prompt(const std::vector<std::string>& names) {
    std::vector<std::string> fitting;
    for (const auto& name : names)
        if (name.size() <= prompt_max_name_bytes && prompt_base.find(name) == std::string_view::npos &&
            std::find(fitting.begin(), fitting.end(), name) == fitting.end())
            fitting.push_back(name);
    // Shortest first lets the most names into the budget; the stable sort keeps folder order among
    // names of equal length.
    std::stable_sort(fitting.begin(), fitting.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::string prompt(prompt_base);
    std::size_t added = 0;
    for (const auto& name : fitting) {
        // Later names are at least as long, so once one does not fit, none after it can.
        if (added >= prompt_max_names || prompt.size() + name.size() >= prompt_byte_budget)
            break;
        prompt += ", " + name;
        ++added;
    }
    prompt += ".";
    return prompt;
}

std::string transcribe_command(server::Servers& servers, std::span<const float> samples, std::string_view ui_language,
                               std::string_view prompt) {
    auto begin = std::chrono::steady_clock::now();
    std::string_view language = (ui_language.size() >= 2 && ui_language.starts_with("en")) ? "en" : "auto";
    // Simplified in the same way as each transcript below, so that the two can be compared as
    // plain substrings.
    std::string simple_prompt = listen::simplify(prompt);
    for (const auto& role : {large_model, base_model, tiny_model}) {
        std::error_code ec;
        if (!fs::exists(servers.models() / role.file, ec))
            continue;
        auto text = servers.transcribe(samples, role.file, language, prompt);
        if (!text)
            continue;
        std::string n = listen::normalize(*text);
        // The local variable `text` does not hide the namespace here, because a name before "::"
        // is never looked up as a variable.
        if (text::trim_lossy(n).empty())
            continue;
        std::string c = listen::simplify(n);
        // Words are blanks plus one: "open the file manager now" has four blanks, so five words.
        // Shorter transcripts skip the echo test, since a spoken application name may well stand
        // in the prompt.
        std::size_t words = std::count(c.begin(), c.end(), ' ') + (c.empty() ? 0 : 1);
        // A transcript of five or more words found whole in the prompt is the prompt read back.
        if (!c.empty() && words >= 5 && simple_prompt.find(c) != std::string::npos)
            continue;
        // The clock started before the first model, so the logged time includes attempts that gave
        // nothing usable.
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        append_log(
            fmt::format("voice: heard {} words ({}, {:.1f} s)", text::split_whitespace(n).size(), role.file, seconds));
        return n;
    }
    // An empty string means that no model was present, answered and produced a usable transcript.
    return {};
}

}  // namespace pimu::voice
