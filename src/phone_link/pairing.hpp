// The pairing link a phone scans: where the computer listens, the certificate it pins, the token it
// shows and, when the relay is set up, the room it meets the computer in; the link's QR code as an
// SVG document; and the two settings-window commands that answer them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "pages/commands.hpp"
#include "phone_link/identity.hpp"

namespace pimu::phone_link {

class PhoneLink;

struct PairingPayload {
    std::string link, qrSvg, host;
    std::uint16_t port = 0;
    std::string name;
    std::optional<std::string> relay;  // the normalised relay address when the link carries the relay
};

// Letters, digits and "-.:_~" as they are; every other byte as "%XX" (upper-case hex).
[[nodiscard]] std::string url_encode(std::string_view text);
// The link without the relay pieces.
[[nodiscard]] std::string pairing_link(std::string_view host, std::uint16_t port, std::string_view fingerprint,
                                       std::string_view token, std::string_view name);
// The QR code of `text` (level M, 4 modules of quiet zone, at least 220 pixels square) as an SVG
// document; an error when the text does not fit in any QR symbol.
[[nodiscard]] std::expected<std::string, std::string> qr_svg(std::string_view text);

// Everything the payload is built from, gathered while the running server is held.
struct PairingInputs {
    std::string host;
    std::uint16_t port = 0;
    std::string fingerprint, token, name;
    bool relay_on = false;
    std::string relay_url_text;
};
// The payload of `in`. With the relay on, the address is checked and the credentials fetched
// (which makes a missing room once an access key is stored); either failing leaves the relay out.
[[nodiscard]] std::expected<PairingPayload, std::string> pairing_payload(const PairingInputs& in,
                                                                         const SecretStore& secrets);
// The payload of the running link, its details read under its running-server slot and the relay's
// keys after it is released; "the phone link is off"
// when it does not run, "no local network address found" without a local address.
[[nodiscard]] std::expected<PairingPayload, std::string> pairing_payload(PhoneLink& link);
// {"link","qrSvg","host","port","name","relay"}
[[nodiscard]] json::Json pairing_answer(const PairingPayload& payload);

// A new token (swapped in before the phones are disconnected), a new relay room and key (the
// access key stays), the relay client restarted in the new room, then the new payload.
[[nodiscard]] std::expected<PairingPayload, std::string> new_pairing(PhoneLink& link);

commands::Result phone_link_pairing(commands::Call& call);
commands::Result phone_link_new_pairing(commands::Call& call);

}  // namespace pimu::phone_link
