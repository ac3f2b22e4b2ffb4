// What the listening loop needs of speech output: whether the assistant is speaking (so that its
// own voice coming back through the microphone is not taken for the user), the text it was last
// given (to tell that echo apart), and a way to stop it at once when the user interrupts.
// voice::Speech (voice/speech.hpp) is the implementation the program wires in.
#pragma once

#include <string>

namespace pimu::voice {

// Every method may be called from any thread.
class SpeechControl {
public:
    virtual ~SpeechControl() = default;

    // True from the start of a speaking run until a short tail after its last sound.
    [[nodiscard]] virtual bool speaking() const = 0;
    // The text most recently handed to speech: the whole answer, or what a streamed answer has
    // spoken so far.
    [[nodiscard]] virtual std::string last_spoken() const = 0;
    // Silences the current speech at once and drops what is still queued.
    virtual void stop_speaking() = 0;
};

}  // namespace pimu::voice
