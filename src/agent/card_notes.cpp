/*
 * Works out the warnings an approval card shows for a tool call and turns them into JSON. A shell
 * command goes through the shell reader and gives notes on chaining, pipes, substitutions,
 * interpreters and line breaks; an address goes through the URL parser and gives a note when it
 * can't be read or has a user or password part. tool_call_notes chooses between the two by tool
 * name, tool_input_notes by the members the input has. Nothing is kept between calls, and an empty
 * list means that no check matched.
 */
#include "agent/card_notes.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/dispatcher.hpp"
#include "agent/executor.hpp"
#include "agent/shell_calls.hpp"
#include "agent/shell_reading.hpp"
#include "core/net.hpp"

namespace pimu::agent {

using Json = nlohmann::ordered_json;

namespace {

// Options that hand an interpreter its program as text: sh -c, python -c, perl -e, node -e/-p,
// php -r, pwsh -Command.
bool inline_code_option(std::string_view name, std::string_view word) {
    // The long forms are matched whole, before the letter check below turns away words that start
    // with two dashes.
    if (shell::in(word, {"--eval", "--print", "--command", "-Command", "-EncodedCommand"}))
        return true;
    if (word.size() < 2 || word[0] != '-' || word[1] == '-')
        return false;
    // Short options can be bundled, so the letter counts anywhere in the word: "-lc" given to sh
    // leaves the letters "lc", and the c is enough.
    std::string_view letters = word.substr(1);
    if (name == "php")
        return letters.find('r') != std::string_view::npos;
    if (name.starts_with("node"))
        return letters.find_first_of("ep") != std::string_view::npos;
    return letters.find_first_of("ceE") != std::string_view::npos;
}

// A here-document or here-string carries its text in the command itself, so it can hand over code
// just as a pipe can. A plain "<" from a file doesn't count.
bool reads_here_text(const shell::Command& c) {
    return std::any_of(c.redirects.begin(), c.redirects.end(), [](const shell::Redirect& r) {
        return shell::in(r.op, {"<<", "<<-", "<<<"});
    });
}

// How an interpreter gets the code it runs, when it is not a script file: "-c" and alike, "stdin"
// for text piped or written in, "" when it runs a file.
std::string inline_code(const shell::Call& call) {
    std::string_view name = call.name();
    if (name == "eval" || name == "source" || name == ".")
        return std::string(name);
    bool file_named = false;
    // The first word that is not an option decides. "python3 a.py -c" stops at a.py and answers
    // "", because the rest belongs to the script, while "python3 -c x" answers "python3 -c".
    for (std::size_t k = 1; k < call.words.size(); ++k) {
        std::string_view word = call.words[k].text;
        if (inline_code_option(name, word))
            return std::string(name) + " " + std::string(word);
        // A lone "-" stands for the standard input and not for a file, so the search goes on past
        // it.
        if (!shell::is_option(word))
            file_named = word != "-";
        if (file_named)
            break;
    }
    if (file_named)
        return {};
    // With no file named, the interpreter runs what reaches its input.
    if (call.cmd->stage > 0 || reads_here_text(*call.cmd))
        return std::string(name);
    // An interpreter started bare, with nothing piped or written in, gets no note.
    return {};
}

bool has_substitution(const shell::Command& c) {
    auto nested = [](const shell::Word& w) { return !w.nested.empty(); };
    return std::any_of(c.words.begin(), c.words.end(), nested) ||
           std::any_of(c.redirects.begin(), c.redirects.end(),
                       [&](const shell::Redirect& r) { return nested(r.target); });
}

}  // namespace

std::vector<CardNote> command_notes(std::string_view command) {
    shell::Reading reading = shell::read_commands(command, {});
    std::size_t pipelines = 0, piped = 0;
    bool substitution = false;
    std::vector<std::string> interpreters;
    // The largest size_t means "no pipeline yet", so the first command counts even when its
    // pipeline number is 0.
    std::size_t last_pipeline = static_cast<std::size_t>(-1);
    for (const auto& c : reading.commands) {
        substitution = substitution || has_substitution(c);
        for (const auto& call : shell::calls_of(c)) {
            if (!shell::is_interpreter(call.name()))
                continue;
            std::string how = inline_code(call);
            // The search drops repeats and keeps the order of first use, so two "python3 -c" calls
            // are named once.
            if (!how.empty() && std::find(interpreters.begin(), interpreters.end(), how) == interpreters.end())
                interpreters.push_back(std::move(how));
        }
        // Nested commands had their substitutions and interpreters noted above, but they are no
        // links of the outer chain and must not raise its counts.
        if (c.nested)
            continue;
        if (c.pipeline != last_pipeline) {
            ++pipelines;
            last_pipeline = c.pipeline;
        }
        if (c.separator == "|" || c.separator == "|&")
            ++piped;
    }

    std::vector<CardNote> notes;
    if (pipelines > 1)
        notes.push_back({"chain", {}});
    if (piped > 0)
        notes.push_back({"pipe", {}});
    if (substitution)
        notes.push_back({"substitution", {}});
    if (!interpreters.empty()) {
        std::string names;
        for (const auto& n : interpreters)
            names += (names.empty() ? "" : ", ") + n;
        notes.push_back({"interpreter", names});
    }
    // This looks at the raw text and not at the reading, so a line break inside quotes counts too.
    if (command.find_first_of("\n\r") != std::string_view::npos)
        notes.push_back({"lines", {}});
    return notes;
}

namespace {

// Browsers read a backslash as a slash and drop tabs and line breaks, where the URL standard the
// program reads by does not: such an address could open another host than the one named.
bool read_alike(std::string_view url) {
    // The cast matters: where char is signed, the bytes of UTF-8 text above 0x7f are negative and
    // would pass for control characters.
    return std::none_of(url.begin(), url.end(),
                        [](char c) { return c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// An address can parse and still name no host, as "mailto:a@b" does. Missing and empty hosts both
// become nothing, so callers need one test.
std::optional<std::string> host_of(const net::Url& parsed) {
    auto host = parsed.get(net::Url::Part::Host);
    if (!host || host->empty())
        return std::nullopt;
    return *host;
}

}  // namespace

std::vector<CardNote> address_notes(std::string_view url) {
    net::Url parsed;
    if (!read_alike(url) || !parsed.parse(url))
        return {{"unreadable", {}}};
    auto host = host_of(parsed);
    if (!host)
        return {};
    if (parsed.get(net::Url::Part::User) || parsed.get(net::Url::Part::Password))
        return {{"userinfo", *host}};
    return {};
}

std::string address_with_host(std::string_view url) {
    net::Url parsed;
    if (!read_alike(url) || !parsed.parse(url))
        return std::string(url);
    auto host = host_of(parsed);
    return host ? *host + " — " + std::string(url) : std::string(url);
}

std::vector<CardNote> tool_call_notes(std::string_view tool, const Json& args) {
    if (tool == "run_shell")
        return command_notes(json_str_arg(args, "command"));
    if (tool == "open_url")
        return address_notes(json_str_arg(args, "url"));
    // The raw text is needed here: trimming would lose a line break at the end, which is a key
    // press too.
    if (tool == "type_text" && raw_str_arg(args, "text").find_first_of("\n\r") != std::string::npos)
        return {{"keys", {}}};
    return {};
}

std::vector<CardNote> tool_input_notes(const Json& input) {
    std::vector<CardNote> notes;
    if (!input.is_object())
        return notes;
    // An input with both members gets the notes of the command first and those of the address
    // after them. A member that isn't a string is passed over.
    if (auto it = input.find("command"); it != input.end() && it->is_string())
        notes = command_notes(it->get_ref<const std::string&>());
    if (auto it = input.find("url"); it != input.end() && it->is_string())
        for (auto& note : address_notes(it->get_ref<const std::string&>()))
            notes.push_back(std::move(note));
    return notes;
}

Json notes_json(const std::vector<CardNote>& notes) {
    Json list = Json::array();
    for (const auto& n : notes) {
        Json note = Json::object();
        note["kind"] = n.kind;
        // An empty detail is left out altogether, so whoever reads the JSON has to treat the
        // member as optional.
        if (!n.detail.empty())
            note["detail"] = n.detail;
        list.push_back(std::move(note));
    }
    return list;
}

}  // namespace pimu::agent
