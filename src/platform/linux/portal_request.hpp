// Calls to the desktop's own services on the session bus (xdg-desktop-portal, mutter), each over a
// private connection: a call here never waits behind another thread's use of GLib's shared one,
// and what a service ties to the caller (mutter's input session) ends with the connection.
// A portal answers a request later, in the Response signal of a Request object; `request` waits
// for it in a main context of the calling thread's own. Every call blocks: worker threads only.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include <gio/gio.h>

namespace pimu::platform::linux_desktop {

struct VariantUnref {
    void operator()(GVariant* v) const {
        if (v)
            g_variant_unref(v);
    }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// A portal's answer to a request: 0 granted, 1 the user cancelled or refused, 2 ended otherwise.
struct PortalResponse {
    std::uint32_t code = 2;
    VariantPtr results;  // a{sv}
};

// A portal request's options (a{sv}, floating): its handle_token, then each of `more`, a name and
// a value (a floating reference, taken).
[[nodiscard]] GVariant* request_options(const std::string& token,
                                        std::initializer_list<std::pair<const char*, GVariant*>> more = {});

// Runs `ctx` as the calling thread's default until `done` turns true or `limit` passes; whether it did.
[[nodiscard]] bool wait_in(GMainContext* ctx, const bool& done, std::chrono::milliseconds limit);

class SessionBus {
public:
    // Connects to the session bus of the environment; the error says why not.
    static std::expected<std::unique_ptr<SessionBus>, std::string> open();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    [[nodiscard]] bool closed() const;
    // For signal subscriptions that outlive one call (their callbacks run in the main context that
    // is the subscribing thread's default).
    [[nodiscard]] GDBusConnection* connection() const { return m_conn; }
    // The reply's tuple, or the service's error text. Takes `params` (a floating reference).
    std::expected<VariantPtr, std::string> call(const char* dest, const char* path, const char* iface,
                                                const char* method, GVariant* params, const char* reply_type);
    // Calls a portal method whose options carry `handle_token`, then waits up to `limit` for the
    // Response of its request. `params` receives the token and builds the method's arguments.
    std::expected<PortalResponse, std::string> request(const char* iface, const char* method,
                                                       const std::function<GVariant*(const std::string& token)>& params,
                                                       std::chrono::milliseconds limit);
    // A fresh token for a handle (a request's or a portal session's).
    std::string token();

private:
    explicit SessionBus(GDBusConnection* conn) : m_conn(conn) {}
    GDBusConnection* m_conn;
    unsigned m_tokens = 0;
};

}  // namespace pimu::platform::linux_desktop
