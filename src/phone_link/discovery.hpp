// The phone link's mDNS announcement, so that a paired phone on the same network finds the
// computer again when its address changes. The multicast responder is the system's own
// avahi-daemon, reached over the system bus; this module describes the service to it, answers a
// name collision with Avahi's alternative name, and takes the service back (with goodbyes).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pimu::phone_link::discovery {

inline constexpr std::string_view SERVICE_TYPE = "_nimbar._tcp.local.";
inline constexpr std::size_t max_txt_entry_bytes = 255;

struct Announcement {
    std::string instance;  // shown to the user as is; dots and backslashes are escaped on the wire
    std::string host;      // "<label>.local."
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // in order
};

// What the link holds: announce, then withdraw with the instance name announced.
struct Announcer {
    std::function<std::expected<void, std::string>(const Announcement&)> announce;
    std::function<void(const std::string& instance)> withdraw;
};

// The announcement as the responder takes it: Avahi's type and domain, the host name without its
// final dot (one ".local" less when it ended in ".local.local."), the TXT entries "key=value" with
// a repeated key keeping its first value.
struct Description {
    std::string name, type, domain, host;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
};
// Fails for a TXT key that is empty, not ASCII or holds "=", or an entry over 255 bytes.
[[nodiscard]] std::expected<Description, std::string> describe(const Announcement& announcement);

struct Options {
    // Called on the responder's thread when an announcement made earlier is lost: the daemon went
    // away, or a later registration failed. The link logs it and goes on serving.
    std::function<void(const std::string& error)> lost;
    // Each of withdraw's two waits (the goodbyes, then the shutdown).
    std::chrono::milliseconds confirm_limit{500};
};

class Discovery {
public:
    explicit Discovery(Options options = {});
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // Connects to the daemon and registers the service; a failure is the daemon's or the
    // client library's text ("Daemon not running" when there is none). Replaces an announcement
    // made before.
    std::expected<void, std::string> announce(const Announcement& announcement);
    // Takes the service back: the daemon sends goodbyes. Waits at most twice the confirm limit.
    void withdraw(const std::string& instance);
    // The name the service is registered under now: after a collision, Avahi's alternative.
    [[nodiscard]] std::optional<std::string> registered_name();

    // This announcer as the link holds it; it keeps the Discovery alive.
    static Announcer announcer(std::shared_ptr<Discovery> discovery);

    class Responder;  // one connection to the daemon with its thread and entry group

private:
    Options m_options;
    std::mutex m_mutex;
    std::shared_ptr<Responder> m_responder;
};

}  // namespace pimu::phone_link::discovery
