/*
 * Has the voice service render a text as speech and answers with the WAV bytes, or with nothing.
 * fetch reads the session, shortens the text, sends it through request_speech and accepts the body
 * only if is_wav does. A failed send or an unexpected status starts a rest through pause(). Only
 * available() honours that rest, so callers ask it before fetch.
 */
#include "voice/sarvam.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/net.hpp"
#include "integrations/account.hpp"
#include "pages/events.hpp"
#include "voice/speakable.hpp"

namespace pimu::voice::sarvam {

namespace {

// A clock set before 1970 gives 0, since a negative count would wrap to a huge unsigned time.
std::uint64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// The code point starting at `at` and the bytes it takes; a broken sequence reads as one byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const auto b = static_cast<unsigned char>(s[at]);
    // The lead byte gives the length. U+0905 is E0 A4 85: E0 means three bytes and leaves 0, then
    // 24 and 05 are shifted in to give 0x905.
    const std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // Also covers a sequence cut off by the end of the text. Returning at least 1 keeps
    // language_of moving forward.
    if (length == 1 || at + length > s.size())
        return {b, 1};
    char32_t cp = b & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return {cp, length};
}

}  // namespace

std::string language_of(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto [cp, length] = decode_at(text, at);
        if (cp >= 0x0900 && cp <= 0x097F)
            return "hi-IN";
        at += length;
    }
    return "en-IN";
}

// 44 bytes is the size of the usual WAV header, so a body of that length holds no sound.
bool is_wav(std::string_view body) {
    return body.size() > 44 && body.starts_with("RIFF");
}

CloudVoice::CloudVoice(WeakApp app, Timing timing, Clock clock)
    : m_app(std::move(app)), m_timing(timing), m_clock(clock ? std::move(clock) : Clock(unix_now)) {}

bool CloudVoice::available() const {
    auto app = m_app.lock();
    if (!app || !account::is_configured(account::config(*app)) || !account::read_account_for_voice(*app))
        return false;
    return m_clock() >= paused_until();
}

void CloudVoice::pause() {
    // With the clock at 1000 and a pause of 60, available() can be true again from 1060 on.
    m_paused_until.store(m_clock() + static_cast<std::uint64_t>(m_timing.pause.count()), std::memory_order_release);
}

std::optional<std::string> CloudVoice::fetch(std::string_view text) {
    auto app = m_app.lock();
    if (!app)
        return std::nullopt;
    auto session = account::read_account_for_voice(*app);
    if (!session)
        return std::nullopt;
    const std::string url = account::voice_service(account::config(*app)) + "/tts";
    const std::string_view sent = first_chars(text, text_max_chars);
    const auto started = std::chrono::steady_clock::now();
    auto body = request_speech(*app, url, *session, sent);
    if (!body)
        return std::nullopt;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    append_log(fmt::format("voice: {} ready in {:.1f} s ({})", speaker, took.count(), language_of(sent)));
    if (!is_wav(*body))
        return std::nullopt;
    return body;
}

std::optional<std::string> CloudVoice::request_speech(const App& app, const std::string& url,
                                                      const std::string& session, std::string_view text) {
    auto client = net::http_client(url, m_timing.total, m_timing.connect);
    if (!client)
        return std::nullopt;
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + session}, {"Content-Type", "application/json"}};
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw.
    request.body = json::Json{{"text", text}}.dump(-1, ' ', false, json::Json::error_handler_t::replace);
    auto response = client->send(request);
    if (!response) {
        pause();
        append_log("voice: Pimu voice unreachable, using this computer's voice for a minute");
        return std::nullopt;
    }
    const long status = response->status();
    if (status >= 200 && status <= 299) {
        // A body that cannot be read gives nothing but starts no rest, as the service did answer.
        auto body = net::read_body_limited(std::move(*response), body_limit);
        return body ? std::optional<std::string>(std::move(*body)) : std::nullopt;
    }
    // A refused session starts no rest either: the account is forgotten and the windows are told.
    if (status == 401 || status == 403) {
        append_log(fmt::format("voice: Pimu voice answered {}, signing out", status));
        if (auto forgotten = account::forget_account(app); !forgotten)
            append_log("voice: could not forget the account: " + forgotten.error());
        (void)events::emit_all(app.shell(), "account-expired", json::Json());
        return std::nullopt;
    }
    append_log(fmt::format("voice: Pimu voice answered {}", status));
    pause();
    return std::nullopt;
}

}  // namespace pimu::voice::sarvam
