// The cover download of the Spotify watch: one https address, bounded in time and size, kept only
// when its bytes are a picture the island can show.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/net.hpp"
#include "integrations/spotify_mac.hpp"
#include "pages/events.hpp"

namespace pimu::spotify_mac {

namespace {

// Gives the picture as a data URL, or the reason for failure as text for the log. Each step
// returns early, so a body is read only after a 2xx status and encoded only after its type is
// known.
std::expected<std::string, std::string> download(const std::string& address, const Timing& timing) {
    auto client = net::http_client(address, timing.cover_limit);
    if (!client)
        return std::unexpected(client.error());
    net::Request request;
    request.url = address;
    request.ca_file = timing.cover_ca_file.string();
    auto response = client->send(request);
    if (!response)
        return std::unexpected(response.error());
    if (long status = response->status(); status < 200 || status > 299)
        return std::unexpected(fmt::format("HTTP {}", status));
    // The cap applies while the body is being read, so a huge answer is never held in memory
    // whole.
    auto body = net::read_body_limited(std::move(*response), timing.cover_cap);
    if (!body)
        return std::unexpected(body.error());
    // The type comes from the bytes themselves; the answer's Content-Type header is not consulted.
    auto type = picture_type(*body);
    if (!type)
        return std::unexpected(std::string("not an image"));
    return fmt::format("data:{};base64,{}", *type, net::base64_encode(*body));
}

}  // namespace

// Compares the leading signature bytes only; the rest of the picture is not decoded. The returned
// views point at string literals, so they stay valid after `b` is gone.
std::optional<std::string_view> picture_type(std::string_view b) {
    if (b.size() < 3)
        return std::nullopt;
    if (b.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (b.size() >= 8 && b.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    // RIFF also wraps other formats such as WAV, so the tag at bytes 8 to 11 decides. The size
    // check must come first, because substr throws when its start lies past the end.
    if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP")
        return "image/webp";
    if (b.size() >= 6 && (b.starts_with("GIF87a") || b.starts_with("GIF89a")))
        return "image/gif";
    return std::nullopt;
}

// Blocks for the whole download. Without a managed Watcher there is neither timing nor a place to
// keep the result, so nothing is asked.
void fetch_cover(const App& app, const std::string& address) {
    auto w = app.state<Watcher>();
    if (!w)
        return;
    auto data_url = download(address, w->timing());
    {
        // The pending mark is cleared before the result is examined, so a failed download does not
        // leave it set. This lock and the cover's are held one after the other, never together,
        // and neither during the download.
        std::lock_guard pending(w->m_pending_mutex);
        w->m_pending.reset();
    }
    if (!data_url) {
        append_log(fmt::format("spotify: cover not loaded ({})", data_url.error()));
        return;
    }
    Artwork artwork{address, std::move(*data_url)};
    {
        std::lock_guard cover(w->m_cover_mutex);
        // Stored as a copy, so the event below can be built from the local `artwork` with the lock
        // already released.
        w->m_cover = artwork;
    }
    (void)events::emit_to(app.shell(), "island", "spotify-artwork", to_json(artwork));
}

}  // namespace pimu::spotify_mac
