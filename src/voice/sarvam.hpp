// The cloud voice: the maker's voice service renders a text as a WAV file for the signed-in
// account, whose session goes along as a bearer token. It is used only when the build has an
// account service, an account is signed in and the service has not failed in the last minute; any
// failure answers nothing and the caller speaks with the system voice instead. A refused session
// signs the user out ("account-expired" to every window).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"

namespace pimu::voice::sarvam {

// At most this many characters of a text are sent.
inline constexpr std::size_t text_max_chars = 2400;
// The largest answer read.
inline constexpr std::size_t body_limit = 33'554'432;
// The service's speaker, as the log names it.
inline constexpr std::string_view speaker = "Pimu voice";

struct Timing {
    std::chrono::seconds connect = std::chrono::seconds(3);
    std::chrono::seconds total = std::chrono::seconds(8);
    // How long the cloud voice rests after the service could not be reached or answered oddly.
    std::chrono::seconds pause = std::chrono::seconds(60);
};

// "hi-IN" when the text holds a Devanagari character (U+0900 to U+097F), else "en-IN".
[[nodiscard]] std::string language_of(std::string_view text);

// A usable answer: longer than 44 bytes and starting with "RIFF".
[[nodiscard]] bool is_wav(std::string_view body);

// One per application (a managed state). Any thread; several fetches may run at once.
class CloudVoice {
public:
    using Clock = std::function<std::uint64_t()>;  // Unix seconds
    explicit CloudVoice(WeakApp app, Timing timing = {}, Clock clock = {});

    // A build with an account service, a signed-in session, and no rest running.
    [[nodiscard]] bool available() const;
    // The WAV rendering of the first 2,400 characters of `text`, or nothing. Blocks for at most
    // about the total time-out.
    [[nodiscard]] std::optional<std::string> fetch(std::string_view text);

    // The Unix second before which the cloud voice is not used.
    [[nodiscard]] std::uint64_t paused_until() const { return m_paused_until.load(std::memory_order_acquire); }

private:
    std::optional<std::string> request_speech(const App& app, const std::string& url, const std::string& session,
                                              std::string_view text);
    void pause();

    WeakApp m_app;
    Timing m_timing;
    Clock m_clock;
    std::atomic<std::uint64_t> m_paused_until{0};
};

}  // namespace pimu::voice::sarvam
