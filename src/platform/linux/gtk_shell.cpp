#include "platform/linux/gtk_shell.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "pages/bridge.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/page_bridge_script.hpp"

// GTK, WebKit and Xlib last: Xlib defines macros (None, Bool, Status...) that other headers trip on.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

namespace pimu::platform::gtk {

namespace {

constexpr const char* scheme = "pimu";
constexpr const char* origin = "pimu://localhost";
constexpr const char* message_handler = "pimu";
constexpr const char* file_drag_event = "pimu:file-drag";

void fix_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

bool is_web_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string valid_utf8(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

void default_open_external(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        append_log(fmt::format("web: could not open a link: {}", error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
}

}  // namespace

// One window with its web view. Lives on the main thread until the shell ends.
struct Win {
    GtkShell::Impl* impl = nullptr;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // The frame last asked for while the window manager has not confirmed it (logical points).
    std::optional<Frame> requested;
    // The size last given by set_size (logical points).
    std::optional<std::pair<int, int>> size_asked;

    // A drag of files over the window: the paths are fetched once when it enters.
    bool drag_entered = false;
    bool drag_fetching = false;
    bool dropping = false;
    guint pending_leave = 0;
};

// What other threads may read about a window, kept current from the main thread.
struct NativeInfo {
    unsigned long xid = 0;
    int scale = 1;
    int x = 0, y = 0;          // logical root coordinates of the window's origin
    int width = 0, height = 0;  // logical size
    bool configured = false;
};

class GtkShell::Impl {
public:
    GtkShellOptions options;
    std::thread::id main_id = std::this_thread::get_id();
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    std::mutex mutex;  // guards handler, assets, natives and drop receivers
    InvokeHandler handler;
    AssetServer assets = builtin_pages();
    std::map<std::string, NativeInfo, std::less<>> natives;
    std::map<std::string, DropReceiver, std::less<>> drop_receivers;

    std::map<std::string, std::unique_ptr<Win>, std::less<>> wins;  // main thread only
    GObjectPtr<WebKitWebContext> context;

    std::mutex x_mutex;  // guards the pointer connection
    ::Display* xdpy = nullptr;
    ::Window xroot = 0;

    GtkShell* shell = nullptr;

    // Calls from other threads waiting for the main loop. When the loop ends they are released
    // unanswered, so no thread waits for a loop that will not run again.
    std::mutex sync_mutex;
    bool loop_ended = false;
    std::set<std::shared_ptr<std::promise<bool>>> waiting;

    // Runs `fn` on the main loop and waits for it; false, without running it, once the loop ended.
    bool run_on_main(const std::function<void()>& fn) {
        if (shell->is_main_thread()) {
            fn();
            return true;
        }
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        {
            std::lock_guard lock(sync_mutex);
            if (loop_ended)
                return false;
            waiting.insert(done);
        }
        shell->post_main([this, done, &fn] {
            {
                std::lock_guard lock(sync_mutex);
                if (!waiting.contains(done))
                    return;  // released: the caller is gone
            }
            fn();
            std::lock_guard lock(sync_mutex);
            waiting.erase(done);
            done->set_value(true);
        });
        return result.get();
    }

    // Main thread, once the loop has returned.
    void end_loop() {
        std::lock_guard lock(sync_mutex);
        loop_ended = true;
        for (const auto& done : waiting)
            done->set_value(false);
        waiting.clear();
    }

    ~Impl() {
        if (xdpy)
            XCloseDisplay(xdpy);
    }

    Win* find(std::string_view label) {
        auto it = wins.find(label);
        return it == wins.end() ? nullptr : it->second.get();
    }

    std::optional<NativeInfo> native(std::string_view label) {
        std::lock_guard lock(mutex);
        auto it = natives.find(label);
        if (it == natives.end())
            return std::nullopt;
        return it->second;
    }

    void update_native(Win& w) {
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (!gdk)
            return;
        std::lock_guard lock(mutex);
        auto& n = natives[w.spec.label];
        n.xid = GDK_WINDOW_XID(gdk);
        n.scale = std::max(1, gdk_window_get_scale_factor(gdk));
    }

    // Runs `fn(win)` on the main loop when the window exists then.
    void on_main(std::string_view label, std::function<void(Win&)> fn) {
        shell->post_main([this, label = std::string(label), fn = std::move(fn)] {
            if (auto* w = find(label))
                fn(*w);
        });
    }

    void dispatch(Win& w, std::string_view event, const std::string& payload_json) {
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        std::string name(event);
        g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(valid_utf8(name).c_str()));
        g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(valid_utf8(payload_json).c_str()));
        webkit_web_view_call_async_javascript_function(w.view, page_dispatch_call, -1, g_variant_builder_end(&args),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    static void on_scale_changed(GObject*, GParamSpec*, gpointer data);
    static gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);

    // Files dragged over a window that takes them reach its page as "pimu:file-drag" records.
    void send_drag(Win& w, const json::Json& record) { dispatch(w, file_drag_event, json::dump(record)); }
    static json::Json position(Win& w, int x, int y) {
        int scale = std::max(1, gtk_widget_get_scale_factor(w.window));
        return json::Json{{"x", x * scale}, {"y", y * scale}};
    }
    static void cancel_leave(Win& w) {
        if (w.pending_leave) {
            g_source_remove(w.pending_leave);
            w.pending_leave = 0;
        }
    }
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer data);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* selection, guint, guint time, gpointer data);
};

// --- the pimu:// scheme -----------------------------------------------------------------------------

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetServer server;
    {
        std::lock_guard lock(impl->mutex);
        server = impl->assets;
    }
    std::optional<ServedAsset> asset;
    try {
        if (server && path)
            asset = server(path);
    } catch (const std::exception& e) {
        append_log(fmt::format("web: could not serve {}: {}", path, e.what()));
    }

    std::string body = asset ? std::move(asset->body) : std::string("not found");
    std::string type = asset ? asset->content_type : std::string("text/plain");
    auto bytes = g_bytes_new(body.data(), body.size());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    std::string mime = type.substr(0, type.find(';'));
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (asset && !asset->security_policy.empty())
        soup_message_headers_append(headers, "Content-Security-Policy", asset->security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- invokes ----------------------------------------------------------------------------------------

namespace {

// The reply of one page message and the script context it answers into. Both are released on the
// main thread, whichever thread drops the last copy.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        auto release = [](gpointer data) -> gboolean {
            auto* p = static_cast<std::pair<WebKitScriptMessageReply*, JSCContext*>*>(data);
            webkit_script_message_reply_unref(p->first);
            g_object_unref(p->second);
            delete p;
            return G_SOURCE_REMOVE;
        };
        g_idle_add(release, new std::pair(reply, context));
    }

    // Answers travel as JSON text; the page script unwraps them (see page_bridge_script.hpp).
    void answer(const Reply& r) const {
        if (r.kind == Reply::Kind::Error) {
            webkit_script_message_reply_return_error_message(reply, valid_utf8(r.body).c_str());
            return;
        }
        std::string wrapped;
        if (r.kind == Reply::Kind::Json) {
            wrapped = "[0," + r.body + "]";
        } else {
            GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(r.body.data()), r.body.size()));
            wrapped = std::string("[1,\"") + base64.get() + "\"]";
        }
        JSCValue* value = jsc_value_new_string(context, valid_utf8(std::move(wrapped)).c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }
};

}  // namespace

gboolean GtkShell::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* w = static_cast<Win*>(data);
    auto* impl = w->impl;
    std::string message;
    if (jsc_value_is_string(value)) {
        GCharPtr text(jsc_value_to_string(value));
        message = text ? text.get() : "";
    } else {
        GCharPtr json(jsc_value_to_json(value, 0));
        message = json ? json.get() : "null";
    }
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                  JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    GtkShell* shell = impl->shell;
    ReplyFn answer = [shell, pending](Reply r) {
        shell->post_main([pending, r = std::move(r)] { pending->answer(r); });
    };
    // The command runs from the main loop, never inside WebKit's signal.
    shell->post_main([impl, label = w->spec.label, message = std::move(message), answer = std::move(answer)] {
        InvokeHandler handler;
        {
            std::lock_guard lock(impl->mutex);
            handler = impl->handler;
        }
        bridge::route(*impl->shell, handler, label, message, answer);
    });
    return TRUE;
}

// --- navigation -------------------------------------------------------------------------------------

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* w = static_cast<Win*>(data);
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && url.starts_with(std::string(scheme) + "://")) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Nothing but the program's own pages is ever shown: the bridge is reachable from any page a
    // web view displays. Links to the web go to the user's browser instead.
    webkit_policy_decision_ignore(decision);
    bool link = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (link && is_web_url(url)) {
        auto open = w->impl->options.open_external ? w->impl->options.open_external : default_open_external;
        open(url);
    } else {
        append_log(fmt::format("web: refused a navigation of {} away from the pages", w->spec.label));
    }
    return TRUE;
}

// --- window events ----------------------------------------------------------------------------------

gboolean GtkShell::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (w->spec.hide_on_close) {
        gtk_widget_hide(widget);
        return TRUE;
    }
    return w->spec.closable ? FALSE : TRUE;
}

gboolean GtkShell::Impl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    {
        std::lock_guard lock(w->impl->mutex);
        auto& n = w->impl->natives[w->spec.label];
        n.x = event->x;
        n.y = event->y;
        n.width = event->width;
        n.height = event->height;
        n.configured = true;
    }
    // A configure for an earlier size can arrive before the move: only the move itself confirms.
    if (w->requested && int(w->requested->x) == event->x && int(w->requested->y) == event->y)
        w->requested.reset();
    return FALSE;
}

void GtkShell::Impl::on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->impl->update_native(*w);
}

gboolean GtkShell::Impl::on_draw_clear(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void GtkShell::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
    auto* w = static_cast<Win*>(data);
    append_log(fmt::format("web: the page of {} stopped ({})", w->spec.label,
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended"));
}

// --- dropped files ----------------------------------------------------------------------------------

namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// The local files of a drag, as file-system bytes; addresses that are not local files are left out.
std::vector<std::string> paths_of(GtkSelectionData* selection) {
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(selection);
    for (char** u = uris; u && *u; ++u)
        if (GCharPtr path{g_filename_from_uri(*u, nullptr, nullptr)})
            paths.emplace_back(path.get());
    g_strfreev(uris);
    return paths;
}

}  // namespace

gboolean GtkShell::Impl::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                        gpointer data) {
    auto* w = static_cast<Win*>(data);
    cancel_leave(*w);
    if (w->drag_entered) {
        w->impl->send_drag(*w, {{"type", "over"}, {"position", position(*w, x, y)}});
    } else if (!w->drag_fetching) {
        w->drag_fetching = true;
        gtk_drag_get_data(widget, context, uri_list(), time);
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;  // the web view's own drop handling stays out
}

void GtkShell::Impl::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Win*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK reports a leave just before a drop, so a leave counts only when no drop follows at once.
    cancel_leave(*w);
    w->pending_leave = g_idle_add(
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Win*>(data);
            w->pending_leave = 0;
            if (w->drag_entered)
                w->impl->send_drag(*w, {{"type", "leave"}});
            w->drag_entered = w->drag_fetching = w->dropping = false;
            return G_SOURCE_REMOVE;
        },
        w);
}

gboolean GtkShell::Impl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                      gpointer data) {
    auto* w = static_cast<Win*>(data);
    cancel_leave(*w);
    w->dropping = true;
    gtk_drag_get_data(widget, context, uri_list(), time);
    return TRUE;
}

void GtkShell::Impl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Win*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    auto paths = paths_of(selection);
    if (w->dropping) {
        w->impl->send_drag(*w, {{"type", "drop"}, {"paths", paths}, {"position", position(*w, x, y)}});
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        w->drag_entered = w->drag_fetching = w->dropping = false;
        DropReceiver receiver;
        {
            std::lock_guard lock(w->impl->mutex);
            if (auto it = w->impl->drop_receivers.find(w->spec.label); it != w->impl->drop_receivers.end())
                receiver = it->second;
        }
        if (receiver && !paths.empty())
            receiver(paths);
        return;
    }
    w->drag_fetching = false;
    w->drag_entered = true;
    w->impl->send_drag(*w, {{"type", "enter"}, {"paths", paths}, {"position", position(*w, x, y)}});
}

// --- GtkShell ---------------------------------------------------------------------------------------

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
    // Windows are placed by position and made click-through with X11 input shapes, which a
    // Wayland session does not offer to clients: run on XWayland there.
    gdk_set_allowed_backends("x11");
    setenv("GDK_BACKEND", "x11", 1);
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open the display");
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return std::unexpected("no X11 display");

    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->xdpy = XOpenDisplay(gdk_display_get_name(display));
    if (!impl->xdpy)
        return std::unexpected("cannot open the display");
    impl->xroot = DefaultRootWindow(impl->xdpy);

    WebKitWebsiteDataManager* data = nullptr;
    if (!impl->options.web_data_dir.empty()) {
        auto base = impl->options.web_data_dir;
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                               (base / "cache").c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    impl->context.reset(webkit_web_context_new_with_website_data_manager(data));
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* security = webkit_web_context_get_security_manager(impl->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_web_context_register_uri_scheme(impl->context.get(), scheme, &Impl::on_scheme_request, impl.get(), nullptr);

    auto shell = std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
    shell->m->shell = shell.get();
    return shell;
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

GtkShell::~GtkShell() {
    m->alive.reset();  // queued main-loop work no longer runs
    for (auto& [label, w] : m->wins) {
        Impl::cancel_leave(*w);
        g_signal_handlers_disconnect_by_data(w->window, w.get());
        g_signal_handlers_disconnect_by_data(w->view, w.get());
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
        gtk_widget_destroy(w->window);
    }
    m->wins.clear();
}

void GtkShell::set_asset_server(AssetServer server) {
    std::lock_guard lock(m->mutex);
    m->assets = std::move(server);
}

std::expected<void, std::string> GtkShell::create_window(const WindowSpec& spec) {
    if (!is_main_thread())
        return std::unexpected("windows are made on the main thread");
    if (m->find(spec.label))
        return std::unexpected("a window labelled " + spec.label + " already exists");

    auto w = std::make_unique<Win>();
    w->impl = m.get();
    w->spec = spec;
    auto* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    auto* window = GTK_WINDOW(win);
    gtk_window_set_title(window, spec.title.c_str());
    int width = static_cast<int>(std::lround(spec.width)), height = static_cast<int>(std::lround(spec.height));
    gtk_window_set_default_size(window, width, height);
    if (spec.min_size) {
        GdkGeometry geometry{};
        geometry.min_width = static_cast<int>(spec.min_size->first);
        geometry.min_height = static_cast<int>(spec.min_size->second);
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    // A fixed-size window stays resizable for GTK, held at its size by equal minimum and maximum
    // hints: GTK would otherwise ignore the size the island is given later.
    gtk_window_set_resizable(window, TRUE);
    if (!spec.resizable)
        fix_size(window, width, height);
    gtk_window_set_decorated(window, spec.decorated);
    gtk_window_set_deletable(window, spec.closable);
    gtk_window_set_keep_above(window, spec.always_on_top);
    if (spec.all_workspaces)
        gtk_window_stick(window);
    gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, spec.skip_taskbar);
    gtk_window_set_focus_on_map(window, spec.focus_on_show);
    gtk_window_set_accept_focus(window, spec.focusable);
    if (spec.transparent) {
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
            gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
        g_signal_connect(win, "draw", G_CALLBACK(&Impl::on_draw_clear), nullptr);
    }

    auto* content = webkit_user_content_manager_new();
    auto* script = webkit_user_script_new(page_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + message_handler).c_str(),
                     G_CALLBACK(&Impl::on_message), w.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);

    auto* policies = webkit_website_policies_new_with_policies(
        "autoplay", spec.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m->context.get(),
                                              "user-content-manager", content, "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(policies);
    w->view = view;
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, m->options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), w.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), w.get());
    if (spec.drop_files) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(&Impl::on_drag_motion), w.get());
        g_signal_connect(view, "drag-leave", G_CALLBACK(&Impl::on_drag_leave), w.get());
        g_signal_connect(view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), w.get());
        g_signal_connect(view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), w.get());
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), w.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(&Impl::on_configure), w.get());
    g_signal_connect(win, "notify::scale-factor", G_CALLBACK(&Impl::on_scale_changed), w.get());
    gtk_widget_realize(win);
    m->update_native(*w);

    webkit_web_view_load_uri(view, (std::string(origin) + spec.page).c_str());
    if (spec.visible)
        gtk_widget_show(win);
    m->wins.emplace(spec.label, std::move(w));
    return {};
}

void GtkShell::run() {
    gtk_main();
    m->end_loop();
}

void GtkShell::quit() {
    post_main([] {
        if (gtk_main_level() > 0)
            gtk_main_quit();
    });
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(m->mutex);
    m->handler = std::move(handler);
}

void GtkShell::deliver_to(std::string_view label, std::string_view event, std::string payload_json) {
    post_main([impl = m.get(), label = std::string(label), event = std::string(event),
               payload = std::move(payload_json)] {
        if (auto* w = impl->find(label))
            impl->dispatch(*w, event, payload);
    });
}

void GtkShell::deliver_all(std::string_view event, std::string payload_json) {
    post_main([impl = m.get(), event = std::string(event), payload = std::move(payload_json)] {
        for (auto& [label, w] : impl->wins)
            impl->dispatch(*w, event, payload);
    });
}

void GtkShell::post_main(std::function<void()> fn) {
    struct Job {
        std::weak_ptr<int> alive;
        std::function<void()> fn;
    };
    auto run = [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        // Nothing may unwind into GLib: a failing task is logged and the loop goes on.
        try {
            if (job->alive.lock())
                job->fn();
        } catch (const std::exception& e) {
            append_log(fmt::format("shell: a main-loop task failed: {}", e.what()));
        } catch (...) {
            append_log("shell: a main-loop task failed");
        }
        return G_SOURCE_REMOVE;
    };
    auto destroy = [](gpointer data) { delete static_cast<Job*>(data); };
    g_idle_add_full(G_PRIORITY_DEFAULT, run, new Job{m->alive, std::move(fn)}, destroy);
}

bool GtkShell::is_main_thread() const { return std::this_thread::get_id() == m->main_id; }

// --- displays and pointer ---------------------------------------------------------------------------

std::optional<DisplayList> GtkShell::displays() {
    std::optional<DisplayList> answer;
    m->run_on_main([&] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return;
        DisplayList list;
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        int n = gdk_display_get_n_monitors(display);
        for (int i = 0; i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle g;
            gdk_monitor_get_geometry(monitor, &g);
            int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            const char* model = gdk_monitor_get_model(monitor);
            list.displays.push_back(Display{
                model && *model ? std::optional<std::string>(model) : std::nullopt,
                g.x * scale,
                g.y * scale,
                static_cast<std::uint32_t>(std::max(0, g.width * scale)),
                static_cast<std::uint32_t>(std::max(0, g.height * scale)),
                double(scale),
            });
            if (monitor == primary)
                list.primary = list.displays.size() - 1;
        }
        answer = std::move(list);
    });
    return answer;
}

std::optional<PointerState> GtkShell::pointer() {
    std::lock_guard lock(m->x_mutex);
    ::Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(m->xdpy, m->xroot, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask))
        return std::nullopt;
    return PointerState{double(root_x), double(root_y), (mask & Button1Mask) != 0};
}

// --- window queries ---------------------------------------------------------------------------------

bool GtkShell::has_window(std::string_view label) { return m->native(label).has_value(); }

std::optional<PixelPoint> GtkShell::outer_position(std::string_view label) {
    auto n = m->native(label);
    if (!n || !n->configured)
        return std::nullopt;
    return PixelPoint{n->x * n->scale, n->y * n->scale};
}

std::optional<PixelSize> GtkShell::inner_size(std::string_view label) {
    auto n = m->native(label);
    if (!n || !n->configured)
        return std::nullopt;
    return PixelSize{static_cast<std::uint32_t>(n->width * n->scale),
                     static_cast<std::uint32_t>(n->height * n->scale)};
}

std::optional<double> GtkShell::scale_factor(std::string_view label) {
    auto n = m->native(label);
    if (!n)
        return std::nullopt;
    return double(n->scale);
}

unsigned long GtkShell::native_id(std::string_view label) {
    auto n = m->native(label);
    return n ? n->xid : 0;
}

void GtkShell::evaluate(std::string_view label, std::string script, ScriptDone done) {
    post_main([impl = m.get(), label = std::string(label), script = std::move(script), done = std::move(done)] {
        auto* w = impl->find(label);
        if (!w) {
            done(std::unexpected("no window " + label));
            return;
        }
        auto finish = [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                (*done)(std::unexpected(std::string(error ? error->message : "the script failed")));
                g_clear_error(&error);
                return;
            }
            GCharPtr json(jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0));
            g_object_unref(value);
            (*done)(std::string(json ? json.get() : "null"));
        };
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, finish, new ScriptDone(done));
    });
}

void GtkShell::on_files_dropped(std::string_view label, DropReceiver receiver) {
    std::lock_guard lock(m->mutex);
    if (receiver)
        m->drop_receivers.insert_or_assign(std::string(label), std::move(receiver));
    else
        m->drop_receivers.erase(std::string(label));
}

// --- window changes ---------------------------------------------------------------------------------

void GtkShell::unminimize(std::string_view label) {
    m->on_main(label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void GtkShell::focus(std::string_view label) {
    m->on_main(label, [](Win& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

void GtkShell::set_title(std::string_view label, std::string title) {
    m->on_main(label, [title = std::move(title)](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}

namespace {
int logical(double physical, int scale) { return static_cast<int>(std::lround(physical / std::max(1, scale))); }
}  // namespace

void GtkShell::set_size(std::string_view label, PixelSize size) {
    m->on_main(label, [impl = m.get(), size](Win& w) {
        auto n = impl->native(w.spec.label);
        int scale = n ? n->scale : 1;
        int width = std::max(1, logical(size.width, scale)), height = std::max(1, logical(size.height, scale));
        if (!w.spec.resizable)
            fix_size(GTK_WINDOW(w.window), width, height);
        gtk_window_resize(GTK_WINDOW(w.window), width, height);
        w.size_asked = std::pair{width, height};
        if (w.requested) {
            w.requested->width = width;
            w.requested->height = height;
        }
    });
}

void GtkShell::set_position(std::string_view label, PixelPoint position) {
    m->on_main(label, [impl = m.get(), position](Win& w) {
        auto n = impl->native(w.spec.label);
        int scale = n ? n->scale : 1;
        int x = logical(position.x, scale), y = logical(position.y, scale);
        auto* window = GTK_WINDOW(w.window);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        if (gdk && gtk_widget_get_mapped(w.window) && w.size_asked && *w.size_asked != std::pair{width, height}) {
            // GTK moves a shown window at once but resizes it only at its next layout, so for a
            // frame the window would show its old content, at its old size, in the new place (the
            // island's open panel beside the strip it folds to). Both go out in one request.
            std::tie(width, height) = *w.size_asked;
            if (!w.spec.resizable) {
                GdkGeometry geometry{};
                geometry.min_width = geometry.max_width = width;
                geometry.min_height = geometry.max_height = height;
                gdk_window_set_geometry_hints(gdk, &geometry, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
            }
            gdk_window_move_resize(gdk, x, y, width, height);
        } else {
            gtk_window_move(window, x, y);
        }
        w.requested = Frame{double(x), double(y), double(width), double(height)};
    });
}

void GtkShell::set_always_on_top(std::string_view label, bool on_top) {
    m->on_main(label, [on_top](Win& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window), on_top); });
}

void GtkShell::set_ignore_pointer(std::string_view label, bool ignore) {
    m->on_main(label, [ignore](Win& w) {
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gtk_widget_input_shape_combine_region(w.window, empty);
            cairo_region_destroy(empty);
        } else {
            gtk_widget_input_shape_combine_region(w.window, nullptr);
        }
    });
}

void GtkShell::show(std::string_view label) {
    m->on_main(label, [](Win& w) { gtk_widget_show(w.window); });
}

void GtkShell::hide(std::string_view label) {
    m->on_main(label, [](Win& w) { gtk_widget_hide(w.window); });
}

void GtkShell::raise(std::string_view label) {
    m->on_main(label, [](Win& w) {
        auto* window = GTK_WINDOW(w.window);
        gtk_window_set_keep_above(window, TRUE);
        gtk_window_stick(window);
        gtk_window_set_skip_taskbar_hint(window, TRUE);
        gtk_window_set_skip_pager_hint(window, TRUE);
        if (GdkWindow* gdk = gtk_widget_get_window(w.window))
            gdk_window_raise(gdk);
    });
}

// --- frames (main thread) ---------------------------------------------------------------------------

std::optional<Frame> GtkShell::window_frame(std::string_view label) {
    auto* w = m->find(label);
    if (!w)
        return std::nullopt;
    // Until the window manager confirms a move, the frame is where the window was asked to go.
    if (w->requested)
        return w->requested;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk)
        return std::nullopt;
    GdkRectangle r;
    gdk_window_get_frame_extents(gdk, &r);
    return Frame{double(r.x), double(r.y), double(r.width), double(r.height)};
}

std::optional<Frame> GtkShell::screen_frame_of(std::string_view label) {
    auto* w = m->find(label);
    if (!w)
        return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor)
        return std::nullopt;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    return Frame{double(g.x), double(g.y), double(g.width), double(g.height)};
}

void GtkShell::move_frame(std::string_view label, double x, double y) {
    auto* w = m->find(label);
    if (!w)
        return;
    int ix = static_cast<int>(std::lround(x)), iy = static_cast<int>(std::lround(y));
    gtk_window_move(GTK_WINDOW(w->window), ix, iy);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    w->requested = Frame{double(ix), double(iy), double(width), double(height)};
}

}  // namespace pimu::platform::gtk
