/*
 * Builds the link a phone scans to pair, draws it as a QR code and answers the two commands that
 * ask for it. The running server's details are first gathered into a PairingInputs while PhoneLink
 * holds the server, then made into a link; the relay pieces are appended when they can be had, and
 * only the finished link is drawn. A new pairing replaces the token and the relay room first and
 * then takes the same path, so its payload carries the new values.
 */
#include "phone_link/pairing.hpp"

#include <qrencode.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/log.hpp"
#include "phone_link/link.hpp"
#include "phone_link/relay_settings.hpp"

namespace pimu::phone_link {

namespace {

// Counted in modules, while min_picture is in pixels; the zone on both sides is part of the
// picture's size.
constexpr int quiet_zone = 4;
constexpr int min_picture = 220;

// Compares the ranges itself, so the answer does not change with the locale as std::isalnum's
// could.
bool copied_as_is(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_' || c == '~';
}

// The relay pieces, or nothing when the relay is off, its address fails the check or its
// credentials are missing; both steps run either way, so a stored access key gets its room.
std::optional<std::pair<std::string, std::string>> relay_pieces(const PairingInputs& in, const SecretStore& secrets) {
    if (!in.relay_on)
        return std::nullopt;
    auto address = check_relay_url(in.relay_url_text);
    auto config = relay_credentials(secrets);
    if (!address || !config)
        return std::nullopt;
    std::string url = relay_url(*address);
    // Starts with "&" because the pieces are appended to a link that already has its query.
    std::string pieces = fmt::format("&relay={}&room={}&key={}&access={}", url_encode(url), config->room_id,
                                     base64url_encode(config->room_key.bytes()), config->access_key);
    return std::pair{std::move(url), std::move(pieces)};
}

}  // namespace

std::string url_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Bytes are taken as unsigned, so those above 127 give two hex digits: "é" in UTF-8 becomes
    // "%C3%A9", and "/" becomes "%2F".
    for (unsigned char c : text) {
        if (copied_as_is(c))
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Only the host and the name are encoded. The fingerprint and the token go in as they stand, so
// they must hold nothing that has a meaning in a query, such as "&" or "%".
std::string pairing_link(std::string_view host, std::uint16_t port, std::string_view fingerprint,
                         std::string_view token, std::string_view name) {
    return fmt::format("nimbar://pair?v=1&host={}&port={}&fp={}&token={}&name={}", url_encode(host), port, fingerprint,
                       token, url_encode(name));
}

std::expected<std::string, std::string> qr_svg(std::string_view text) {
    // The encoder reads up to a terminating null, which a string_view need not have.
    std::string data(text);
    // Version 0 lets the library pick the smallest symbol that fits, and the last argument keeps
    // the letters' case. The deleter frees the symbol on every return.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code)
        return std::unexpected("the pairing link does not fit in a QR code");
    const int n = code->width;
    const int side = n + 2 * quiet_zone;
    // Pixels per module, rounded up so that the picture is never below min_picture: 21 modules
    // give a side of 29, (220 + 28) / 29 = 8 pixels each and a width of 232.
    const int s = std::max(1, (min_picture + side - 1) / side);
    const int w = side * s;
    std::string svg = fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#000000\" d=\"",
        w);
    for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
            // The lowest bit of a module's byte tells dark from light; the other bits describe its
            // role in the symbol.
            if ((code->data[row * n + col] & 1) == 0)
                continue;
            int x = (col + quiet_zone) * s, y = (row + quiet_zone) * s;
            // One closed square: right, down, back to x, back to y. With 8 pixels per module the
            // top left one is "M32 32h8v8H32V32".
            svg += fmt::format("M{} {}h{}v{}H{}V{}", x, y, s, s, x, y);
        }
    svg += "\"/></svg>\n";
    return svg;
}

std::expected<PairingPayload, std::string> pairing_payload(const PairingInputs& in, const SecretStore& secrets) {
    PairingPayload out;
    out.host = in.host;
    out.port = in.port;
    out.name = in.name;
    out.link = pairing_link(in.host, in.port, in.fingerprint, in.token, in.name);
    if (auto relay = relay_pieces(in, secrets)) {
        out.relay = std::move(relay->first);
        out.link += relay->second;
    }
    // Comes after the relay pieces are appended, so the code and the text link say the same.
    auto svg = qr_svg(out.link);
    if (!svg)
        return std::unexpected(svg.error());
    out.qrSvg = std::move(*svg);
    return out;
}

std::expected<PairingPayload, std::string> pairing_payload(PhoneLink& link) {
    // Starts as an error and is overwritten by the callback, which can only report through this
    // variable.
    std::expected<PairingInputs, std::string> out = std::unexpected("the phone link is off");
    auto ran = link.with_running([&](const PhoneLink::RunningView& running) {
        PairingInputs in;
        in.host = local_address();
        if (in.host.empty()) {
            out = std::unexpected("no local network address found");
            return;
        }
        in.port = running.port;
        in.fingerprint = running.fingerprint;
        in.name = running.state.name;
        in.token = running.state.token();
        std::tie(in.relay_on, in.relay_url_text) = link.relay_settings();
        out = in;
    });
    // Two failures are told apart: `ran` is the link's own refusal to run the callback, `out` is
    // what the callback found.
    if (!ran)
        return std::unexpected(ran.error());
    if (!out)
        return std::unexpected(out.error());
    // The relay's keys are read after the running slot is released: the keyring may take its time.
    return pairing_payload(*out, link.secrets());
}

json::Json pairing_answer(const PairingPayload& p) {
    json::Json o = json::Json::object();
    o["link"] = p.link;
    o["qrSvg"] = p.qrSvg;
    o["host"] = p.host;
    o["port"] = p.port;
    o["name"] = p.name;
    // The key is there either way, null when the link carries no relay.
    o["relay"] = p.relay ? json::Json(*p.relay) : json::Json(nullptr);
    return o;
}

std::expected<PairingPayload, std::string> new_pairing(PhoneLink& link) {
    // The token is swapped before the phones are dropped: one reconnecting at once meets the new one.
    if (auto replaced = link.replace_pairing_token(); !replaced)
        return std::unexpected(replaced.error());
    // A new room whether or not the relay is on, so an old link cannot reach it later either.
    if (auto room = create_relay_room(link.secrets()); !room)
        return std::unexpected(room.error());
    append_log("phone link: new pairing code, phones disconnected");
    auto payload = pairing_payload(link);
    // Runs even when the payload failed, for instance without a local address: the room has
    // changed by now, and the relay client has to follow it.
    link.start_relay();
    return payload;
}

commands::Result phone_link_pairing(commands::Call& call) {
    auto payload = pairing_payload(*call.state<PhoneLink>("link"));
    if (!payload)
        return std::unexpected(payload.error());
    return commands::Output::json(pairing_answer(*payload));
}

commands::Result phone_link_new_pairing(commands::Call& call) {
    auto payload = new_pairing(*call.state<PhoneLink>("link"));
    if (!payload)
        return std::unexpected(payload.error());
    return commands::Output::json(pairing_answer(*payload));
}

}  // namespace pimu::phone_link
