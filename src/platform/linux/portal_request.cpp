/*
 * Opens a private session bus connection, makes blocking calls on it and joins a portal's two-part
 * answer, a method reply and a later signal, into one result. A request fixes its token first,
 * derives the object path from it, subscribes to that path, and only then makes the call and runs
 * a main context until the answer or the limit comes. Failures travel as text in std::expected,
 * while a refusal by the user is an ordinary result whose code the caller has to check.
 */
#include "platform/linux/portal_request.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace pimu::platform::linux_desktop {

namespace {

// A method call that does not answer in this time has gone wrong (the answers come at once; what
// waits for the user comes later, in a Response signal).
constexpr int kCallTimeoutMs = 25000;

// Takes over `error` and frees it, so callers must not touch it afterwards. Stripping removes the
// "GDBus.Error:some.Name: " prefix GLib adds and leaves the service's own words.
std::string error_text(GError* error) {
    std::string text = error ? error->message : "no answer";
    if (error) {
        g_dbus_error_strip_remote_error(error);
        text = error->message;
        g_error_free(error);
    }
    return text;
}

}  // namespace

// `done` is a plain bool looked at between iterations, so it has to be set by a callback that
// `ctx` runs in this thread. If it is already true, nothing is run.
bool wait_in(GMainContext* ctx, const bool& done, std::chrono::milliseconds limit) {
    bool late = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    g_source_attach(timer, ctx);
    while (!done && !late)
        g_main_context_iteration(ctx, TRUE);
    // `late` lives in this stack frame, so the timer must be gone before returning; destroying it
    // after it has fired does no harm.
    g_source_destroy(timer);
    g_source_unref(timer);
    return done;
}

GVariant* request_options(const std::string& token, std::initializer_list<std::pair<const char*, GVariant*>> more) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    for (const auto& [key, value] : more)
        g_variant_builder_add(&options, "{sv}", key, value);
    return g_variant_builder_end(&options);
}

std::expected<std::unique_ptr<SessionBus>, std::string> SessionBus::open() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address)
        return std::unexpected("The session bus can't be reached: " + error_text(error));
    // The message bus flag makes GLib register with the bus, which gives the connection the unique
    // name that request() builds its path from.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!conn)
        return std::unexpected("The session bus can't be reached: " + error_text(error));
    // With exit-on-close set, GLib would raise SIGTERM when the bus goes away; without it the
    // program lives on and closed() tells of the loss.
    g_dbus_connection_set_exit_on_close(conn, FALSE);
    return std::unique_ptr<SessionBus>(new SessionBus(conn));
}

SessionBus::~SessionBus() {
    g_dbus_connection_close_sync(m_conn, nullptr, nullptr);
    g_object_unref(m_conn);
}

bool SessionBus::closed() const {
    return g_dbus_connection_is_closed(m_conn);
}

std::expected<VariantPtr, std::string> SessionBus::call(const char* dest, const char* path, const char* iface,
                                                        const char* method, GVariant* params, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_conn, dest, path, iface, method, params,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply)
        return std::unexpected(error_text(error));
    return VariantPtr(reply);
}

std::string SessionBus::token() {
    // Process 4711 gets "pimu4711_1", then "pimu4711_2". A second SessionBus starts at 1 again,
    // but its request paths differ by the sender's name.
    return fmt::format("pimu{}_{}", ::getpid(), ++m_tokens);
}

std::expected<PortalResponse, std::string> SessionBus::request(
    const char* iface, const char* method, const std::function<GVariant*(const std::string& token)>& params,
    std::chrono::milliseconds limit) {
    // The request's object path is known before the call, so the answer cannot come before we listen.
    std::string sender = g_dbus_connection_get_unique_name(m_conn) + 1;
    // A unique name such as ":1.42" has lost its colon above and becomes "1_42", as dots are not
    // allowed in an object path.
    for (char& c : sender)
        if (c == '.')
            c = '_';
    const std::string token = this->token();
    const std::string handle = fmt::format("{}/request/{}/{}", kPortalPath, sender, token);

    struct Answer {
        bool done = false;
        PortalResponse response;
    } answer;
    // GLib delivers a signal in the context that was the thread's default at subscription, so this
    // one is pushed first. A Response that comes during the call waits in it until wait_in() runs
    // it.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    guint subscription = g_dbus_connection_signal_subscribe(
        m_conn, nullptr, "org.freedesktop.portal.Request", "Response", handle.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args, gpointer data) {
            auto* a = static_cast<Answer*>(data);
            GVariant* results = nullptr;
            g_variant_get(args, "(u@a{sv})", &a->response.code, &results);
            a->response.results.reset(results);
            a->done = true;
        },
        &answer, nullptr);
    auto called = call(kPortalName, kPortalPath, iface, method, params(token), "(o)");
    bool answered = called && wait_in(ctx, answer.done, limit);
    // The callback writes into `answer` on this stack, so the subscription ends before the
    // function can return, on failure too.
    g_dbus_connection_signal_unsubscribe(m_conn, subscription);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (!called)
        return std::unexpected(called.error());
    if (!answered) {
        // The request is withdrawn (its dialog closes), so a late answer changes nothing.
        // Without waiting for a reply: a portal whose dialog is up may give none.
        GDBusMessage* close =
            g_dbus_message_new_method_call(kPortalName, handle.c_str(), "org.freedesktop.portal.Request", "Close");
        g_dbus_message_set_flags(close, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
        g_dbus_connection_send_message(m_conn, close, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        // Sending only queues the message; the flush writes it out before the error is returned.
        g_dbus_connection_flush_sync(m_conn, nullptr, nullptr);
        g_object_unref(close);
        // The screenshot code recognises a timeout by the words "did not answer", so they must
        // stay in this text.
        return std::unexpected(fmt::format("The desktop did not answer within {} seconds.",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    return std::move(answer.response);
}

}  // namespace pimu::platform::linux_desktop
