// The web view side of the GTK shell: the pimu:// scheme served from the asset server, the page
// bridge (a page's invokes, the events it is sent), navigation kept to the program's own pages, and
// scripts run for tests and tools.
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/gtk_shell_impl.hpp"
#include "platform/linux/page_bridge_script.hpp"
#include "platform/linux/page_clock_script.hpp"
#include "platform/linux/page_frame_script.hpp"

#include <libsoup/soup.h>

namespace pimu::platform::gtk {

namespace {

constexpr const char* message_handler = "pimu";
// The bridge's one message of its own: the page's scripts have run (see page_bridge_script.hpp).
constexpr const char* ready_handler = "pimuReady";
constexpr const char* memory_monitor_off = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";

bool is_web_url(std::string_view url) {
    return url.starts_with("http://") || url.starts_with("https://");
}

std::string valid_utf8(std::string text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    GCharPtr fixed(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return fixed.get();
}

void default_open_external(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), linux_desktop::launch_context().get(), &error)) {
        append_log(fmt::format("web: could not open a link: {}", error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
}

}  // namespace

// --- web views and events to their pages ------------------------------------------------------------

void GtkShell::Impl::make_web_context() {
    // WebKit watches the whole system's memory from this process: a thread that wakes every 1-5 s
    // to read /proc/meminfo and /proc/zoneinfo a byte at a time for as long as the program runs,
    // the largest part of what the program costs while nothing happens. Turning it off also leaves
    // the web processes without their own memory checks (a limit of a gigabyte and more, where
    // these pages hold about 100 MB) and without word of the system running short of memory, which
    // would have had them drop caches and collect garbage. WebKit reads the variable once, by the
    // time the web context is made, so the programs Pimu starts (a browser for a link) keep their
    // monitor.
    const bool asked = g_getenv(memory_monitor_off) != nullptr;
    g_setenv(memory_monitor_off, "1", TRUE);
    WebKitWebsiteDataManager* data = nullptr;
    if (!options.web_data_dir.empty()) {
        auto base = options.web_data_dir;
        data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                               (base / "cache").c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr)));
    if (!asked)
        g_unsetenv(memory_monitor_off);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_web_context_register_uri_scheme(context.get(), scheme, &Impl::on_scheme_request, this, nullptr);
}

void GtkShell::Impl::make_web_view(Win& w) {
    auto* content = webkit_user_content_manager_new();
    auto add_script = [content](const char* source) {
        auto* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    if (options.page_clock_rate != 1.0)
        add_script(page_clock_script(options.page_clock_rate).c_str());
    add_script(page_bridge_script);
    // WebKit makes its cursors on GDK's default display, which stays X11: on a window that is a
    // surface of the compositor's own display, GDK aborts at the first cursor other than the
    // arrow (a hand over a button, a text beam over the chat). Such pages keep the arrow.
    if (w.layered) {
        auto* arrow =
            webkit_user_style_sheet_new("* { cursor: default !important; }", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, arrow);
        webkit_user_style_sheet_unref(arrow);
    }
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + message_handler).c_str(),
                     G_CALLBACK(&Impl::on_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, message_handler, nullptr);
    g_signal_connect(content, (std::string("script-message-received::") + ready_handler).c_str(),
                     G_CALLBACK(&Impl::on_page_ready), &w);
    webkit_user_content_manager_register_script_message_handler(content, ready_handler);
    if (options.report_first_frames) {
        add_script(page_frame_script);
        g_signal_connect(content, (std::string("script-message-received::") + page_frame_handler).c_str(),
                         G_CALLBACK(&Impl::on_first_frame), &w);
        webkit_user_content_manager_register_script_message_handler(content, page_frame_handler);
    }

    auto* policies = webkit_website_policies_new_with_policies(
        "autoplay", w.spec.autoplay ? WEBKIT_AUTOPLAY_ALLOW : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                              "user-content-manager", content, "website-policies", policies, nullptr));
    g_object_unref(content);
    g_object_unref(policies);
    w.view = view;
    auto* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.console_to_stdout);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Painted directly, WebKit lays each update over what its backing store held before, so a
    // pixel that turns transparent keeps its old colour: a window that floats over the desktop
    // with nothing behind its page (the island as it shrinks, the pet as it moves) would leave
    // copies of its old frames on the screen. Composited, every frame is the page's whole picture.
    // A window with a frame of its own keeps the direct painting, which costs less.
    webkit_settings_set_hardware_acceleration_policy(settings, floats_over_desktop(w.spec)
                                                                   ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                   : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The pages' canvases are drawn by the processor. A canvas drawn on the graphics card keeps its
    // frames as textures of the Skia context of the web process's main thread, and WebKit (2.50)
    // lets another thread, the one it hands those frames to, free an old one there while the main
    // thread draws. Found after such a crash on a busy machine: the context's list of textures in
    // use torn (one entry twice, another lost past its end) by a drop canvas's old frame freed at
    // the same moment as the canvas's drawing took a mask texture up again; the clearRect() that
    // later let go of that mask tripped Skia's bounds check (SIGILL) and the page was gone. The
    // page's own tiles are painted by WebKit's painting threads, each with a context of its own,
    // and the canvases here are small.
    webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
    if (w.spec.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &w);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), &w);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), &w);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &w);
    if (w.spec.drop_files)
        accept_drops(w);
    gtk_widget_show(GTK_WIDGET(view));
    if (!w.spec.visible && w.spec.draw_while_hidden) {
        // WebKit neither paints nor composites a page whose window is not on screen, so a show
        // would start on both: in an off-screen window of the same size they are done while the
        // window is hidden, and the show moves a drawn page (bring_view_home).
        w.offscreen = gtk_offscreen_window_new();
        gtk_widget_set_size_request(w.offscreen, static_cast<int>(std::lround(w.spec.width)),
                                    static_cast<int>(std::lround(w.spec.height)));
        gtk_container_add(GTK_CONTAINER(w.offscreen), GTK_WIDGET(view));
        gtk_widget_show(w.offscreen);
    } else {
        put_view(w, GTK_WIDGET(view));
    }
}

void GtkShell::Impl::bring_view_home(Win& w) {
    if (!w.offscreen)
        return;
    auto* view = GTK_WIDGET(w.view);
    g_object_ref(view);
    gtk_container_remove(GTK_CONTAINER(w.offscreen), view);
    put_view(w, view);
    g_object_unref(view);
    gtk_widget_destroy(std::exchange(w.offscreen, nullptr));
}

void GtkShell::Impl::dispatch(Win& w, std::string_view event, const std::string& payload_json) {
    if (!w.page_ready) {
        // Bounded: a page that never loads must not gather events without end.
        constexpr std::size_t max_held_events = 256;
        if (w.held_events.size() == max_held_events)
            w.held_events.erase(w.held_events.begin());
        w.held_events.emplace_back(event, payload_json);
        return;
    }
    ++w.dispatched;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    std::string name(event);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(valid_utf8(name).c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(valid_utf8(payload_json).c_str()));
    // WebKit takes a reference of its own without sinking a floating one, so a floating argument
    // would never be freed: a copy of every event's payload kept for the life of the program.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
    webkit_web_view_call_async_javascript_function(w.view, page_dispatch_call, -1, arguments, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    g_variant_unref(arguments);
}

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document hears nothing until its own scripts have run.
    if (event == WEBKIT_LOAD_COMMITTED) {
        auto* w = static_cast<Win*>(data);
        ++w->documents;
        w->page_ready = false;
        w->dispatched = 0;
    }
}

void GtkShell::Impl::on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // From the loop, once WebKit is done with its signal, in the order they came; not when another
    // document has been committed since.
    w->impl->shell->post_main([impl = w->impl, label = w->spec.label, document = w->documents] {
        auto* w = impl->find(label);
        if (!w || w->documents != document || w->page_ready)
            return;
        w->page_ready = true;
        append_log(fmt::format("web: the {} page listens", label));
        auto held = std::exchange(w->held_events, {});
        for (const auto& [name, payload] : held)
            impl->dispatch(*w, name, payload);
    });
}

void GtkShell::Impl::on_first_frame(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<Win*>(data);
    if (!w->show_asked)
        return;
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *w->show_asked);
    w->show_asked.reset();
    bool ready = jsc_value_to_boolean(webkit_javascript_result_get_js_value(result));
    append_log(fmt::format("web: {} drew its first frame {:.1f} ms after it was asked to show (page ready: {})",
                           w->spec.label, took.count(), ready ? "yes" : "no"));
}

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
        if (impl->options.route_message)
            impl->options.route_message(*impl->shell, handler, label, message, answer);
        else
            answer(Reply::error("no route for the pages' messages"));
    });
    return TRUE;
}

// --- navigation -------------------------------------------------------------------------------------

GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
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

void GtkShell::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
    auto* w = static_cast<Win*>(data);
    append_log(fmt::format("web: the page of {} stopped ({})", w->spec.label,
                           reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended"));
    // Ended by the program itself (renew_page loads the page anew), or gone with the program.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    // A dead page keeps its last picture on the screen and answers nothing: the island would stay
    // open, or folded, for good. Its document starts again, from the loop, once WebKit is done with
    // its signal.
    w->impl->shell->post_main([impl = w->impl, label = w->spec.label] {
        if (auto* w = impl->find(label))
            impl->restart_page(*w);
    });
}

void GtkShell::Impl::restart_page(Win& w) {
    // A page that brings its process down again as soon as it runs would be started without end.
    constexpr gint64 quick_us = 60 * G_USEC_PER_SEC;
    constexpr int max_quick_crashes = 3;
    gint64 now = g_get_monotonic_time();
    w.quick_crashes = w.last_crash_us && now - w.last_crash_us < quick_us ? w.quick_crashes + 1 : 1;
    w.last_crash_us = now;
    if (w.quick_crashes > max_quick_crashes) {
        append_log(fmt::format("web: the page of {} stopped {} times within a minute each; it is not started again",
                               w.spec.label, w.quick_crashes));
        return;
    }
    append_log(fmt::format("web: the page of {} starts again in a new web process", w.spec.label));
    w.page_ready = false;
    webkit_web_view_load_uri(w.view, (std::string(origin) + w.spec.page).c_str());
}

// --- GtkShell: pages and the bridge ------------------------------------------------------------------

void GtkShell::set_asset_server(AssetServer server) {
    std::lock_guard lock(m->mutex);
    m->assets = std::move(server);
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
    std::lock_guard lock(m->mutex);
    m->handler = std::move(handler);
}

void GtkShell::deliver_to(std::string_view label, std::string_view event, std::string payload_json) {
    post_main(
        [impl = m.get(), label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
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

}  // namespace pimu::platform::gtk
