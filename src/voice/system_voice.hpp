// The system voice: espeak-ng renders a text into a WAV file (16-bit, 22,050 Hz, mono) that paplay
// plays, or, as the last resort, speaks it straight to the sound server. The text always travels on
// espeak-ng's standard input, so a text that starts with "-" can never be read as an option. The
// voice is chosen once from espeak-ng's own English list.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pimu::procs {
class Child;
}

namespace pimu::voice {

// The programs; a test may point them elsewhere.
struct SystemVoicePrograms {
    std::string speaker = "espeak-ng";
    std::string player = "paplay";
};

// Words per minute.
inline constexpr std::string_view speech_rate = "185";

// One voice of the listing: its name (what "-v" takes) and its locale in the "en_IN" form.
struct VoiceEntry {
    std::string name;
    std::string locale;
};

// The English voices of `espeak-ng --voices=en` output, in listed order: the voice name (with
// "_" read as a blank) and the language column (region upper-cased, "-" as "_": "en-gb" is
// "en_GB"). Lines that are not voice rows are skipped.
[[nodiscard]] std::vector<VoiceEntry> parse_voice_list(std::string_view listing);

// The preferred voice among the entries: "Rishi" then "Aman" in en_IN, then a "(Premium)" voice
// in en_IN, en_US, en_GB, any en_, then an "(Enhanced)" one in the same order. None: the program's
// default voice.
[[nodiscard]] std::optional<std::string> preferred_voice(const std::vector<VoiceEntry>& voices);

class SystemVoice {
public:
    explicit SystemVoice(SystemVoicePrograms programs = {}) : m_programs(std::move(programs)) {}

    // The chosen voice, listed and chosen on the first call (later callers wait for it).
    [[nodiscard]] std::optional<std::string> voice();

    // The argument vectors (after the program name).
    [[nodiscard]] std::vector<std::string> render_args(const std::filesystem::path& wav);
    [[nodiscard]] std::vector<std::string> direct_args();

    // Starts rendering the text into `wav`: the child ends with status 0 once the file is made.
    // Null when it cannot start. The caller bounds the wait and may kill it.
    [[nodiscard]] std::shared_ptr<procs::Child> start_render(const std::string& text, const std::filesystem::path& wav);
    // Starts playing a WAV file, standard output and error discarded.
    [[nodiscard]] std::expected<std::shared_ptr<procs::Child>, std::string> play(const std::filesystem::path& wav);
    // Starts speaking the text straight to the sound server, without a file; null when it cannot
    // start.
    [[nodiscard]] std::shared_ptr<procs::Child> speak_direct(const std::string& text);

    [[nodiscard]] const SystemVoicePrograms& programs() const { return m_programs; }

private:
    std::vector<std::string> with_voice(std::vector<std::string> tail);

    SystemVoicePrograms m_programs;
    std::once_flag m_chosen;
    std::optional<std::string> m_voice;
};

}  // namespace pimu::voice
