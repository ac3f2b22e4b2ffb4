/*
 * Runs the speaker and player programs as child processes and works out which voice to ask the
 * speaker for. The first argument vector built triggers a listing run, whose output is parsed into
 * names and locales and ranked; the result is kept in the object and reused by later command
 * lines. Rendering and direct speech start a child, write the text to its standard input and hand
 * it back still running, so waiting for it is the caller's task.
 */
#include "voice/system_voice.hpp"

#include <chrono>
#include <sstream>
#include <variant>

#include "core/procs.hpp"

namespace pimu::voice {

namespace {

// The first request to speak waits for the listing, so this also bounds how long that request can
// be held up.
constexpr std::chrono::seconds k_listing_limit{10};
constexpr std::size_t k_listing_cap = 262'144;

// Upper-cases all that follows the first hyphen, not just a two-letter region: "en-gb-scotland"
// becomes "en_GB_SCOTLAND", while "en" stays "en".
std::string locale_of(std::string_view language) {
    std::string out;
    bool region = false;
    for (char c : language) {
        if (c == '-') {
            region = true;
            out.push_back('_');
        } else {
            out.push_back(region ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
        }
    }
    return out;
}

// Writes the text to the child's standard input and closes it, so the child reads to its end.
void feed(procs::Child& child, const std::string& text) {
    (void)procs::write_to_pipe(child.input.get(), text);
    child.input = sys::UniqueFd();
}

}  // namespace

std::vector<VoiceEntry> parse_voice_list(std::string_view listing) {
    std::vector<VoiceEntry> out;
    std::istringstream lines{std::string(listing)};
    std::string line;
    while (std::getline(lines, line)) {
        // Columns: priority, language, age/gender, voice name, file, other languages.
        std::istringstream fields(line);
        std::string priority, language, gender, name;
        if (!(fields >> priority >> language >> gender >> name))
            continue;
        // A heading row can have four words as well; the digits-only test on its first column is
        // what drops it.
        if (priority.find_first_not_of("0123456789") != std::string::npos || !language.starts_with("en"))
            continue;
        for (char& c : name)
            c = c == '_' ? ' ' : c;
        VoiceEntry entry{name, locale_of(language)};
        // A row whose language is plain "en" has no region, so it is left out here.
        if (entry.locale.starts_with("en_"))
            out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::string> preferred_voice(const std::vector<VoiceEntry>& voices) {
    // The bare name is returned, not the listed one: an entry "Rishi (Enhanced)" in en_IN gives
    // "Rishi".
    for (std::string_view wanted : {"Rishi", "Aman"})
        for (const auto& v : voices)
            if (v.name.starts_with(wanted) && v.locale == "en_IN")
                return std::string(wanted);
    // The grade outweighs the locale, and the locale outweighs the listed order: a "(Premium)"
    // voice in en_GB wins over an "(Enhanced)" one in en_IN.
    for (std::string_view grade : {"(Premium)", "(Enhanced)"})
        for (std::string_view locale : {"en_IN", "en_US", "en_GB", "en_"})
            for (const auto& v : voices)
                if (v.name.find(grade) != std::string::npos && v.locale.starts_with(locale))
                    return v.name;
    return std::nullopt;
}

// A listing that does not finish leaves the choice empty, and it is not tried again, since the
// once flag is spent. m_voice is written only inside the call_once, which is why it can be read
// afterwards without a lock.
std::optional<std::string> SystemVoice::voice() {
    std::call_once(m_chosen, [this] {
        auto r = procs::run_with_timeout({m_programs.speaker, {"--voices=en"}, {}, {}}, k_listing_limit, k_listing_cap);
        if (auto* done = std::get_if<procs::Finished>(&r))
            m_voice = preferred_voice(parse_voice_list(done->out));
    });
    return m_voice;
}

// For a render with a chosen voice the result is "-v", the name, "-s", "185", "-w", the path,
// "--stdin"; with none chosen, the "-v" pair is left out.
std::vector<std::string> SystemVoice::with_voice(std::vector<std::string> tail) {
    std::vector<std::string> args;
    if (auto chosen = voice()) {
        args.push_back("-v");
        args.push_back(*chosen);
    }
    args.push_back("-s");
    args.push_back(std::string(speech_rate));
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
}

std::vector<std::string> SystemVoice::render_args(const std::filesystem::path& wav) {
    return with_voice({"-w", wav.string(), "--stdin"});
}

std::vector<std::string> SystemVoice::direct_args() {
    return with_voice({"--stdin"});
}

std::shared_ptr<procs::Child> SystemVoice::start_render(const std::string& text, const std::filesystem::path& wav) {
    auto child = procs::Child::start({m_programs.speaker, render_args(wav), {}, {}}, {.input = true});
    if (!child)
        return nullptr;
    feed(**child, text);
    return *child;
}

std::expected<std::shared_ptr<procs::Child>, std::string> SystemVoice::play(const std::filesystem::path& wav) {
    return procs::Child::start({m_programs.player, {wav.string()}, {}, {}}, {});
}

std::shared_ptr<procs::Child> SystemVoice::speak_direct(const std::string& text) {
    auto child = procs::Child::start({m_programs.speaker, direct_args(), {}, {}}, {.input = true});
    if (!child)
        return nullptr;
    feed(**child, text);
    return *child;
}

}  // namespace pimu::voice
