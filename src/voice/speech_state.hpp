// What the listening loop needs of speech output, handed to it when voice mode is wired: whether
// the assistant is speaking (its own voice is then in the microphones), the text it was given to
// speak (to recognise that echo), and a way to stop it (a control phrase or the wake words
// interrupt it). Each member may be empty: that part of speech output is absent (never speaking,
// nothing spoken, nothing to stop). All three may be called from the listening threads.
#pragma once

#include <functional>
#include <string>

namespace pimu::voice {

struct SpeechState {
    std::function<bool()> speaking;
    std::function<std::string()> last_spoken;
    std::function<void()> stop;

    [[nodiscard]] bool is_speaking() const { return speaking && speaking(); }
    [[nodiscard]] std::string spoken_text() const { return last_spoken ? last_spoken() : std::string(); }
    void stop_speaking() const {
        if (stop)
            stop();
    }
};

}  // namespace pimu::voice
