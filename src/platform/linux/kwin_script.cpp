/*
 * Runs a JavaScript body inside KWin and hands its result back as JSON. run_once gives each call
 * its own bus connection, script file and main context, exchange_with loads, starts and unloads
 * the script, and answer_of unwraps the reply. The script fetches its task and delivers its answer
 * through two D-Bus methods, both handled by on_call, which shares one Exchange with the waiting
 * code. The object has to be served before the script starts, and the wait has to iterate the
 * context it was registered on.
 */
#include "platform/linux/kwin_script.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/sys.hpp"
#include "platform/linux/portal_request.hpp"

namespace pimu::platform::kwin {

namespace {

using Json = nlohmann::ordered_json;
using linux_desktop::SessionBus;

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "org.kde.kwin.Scripting";
constexpr const char* kOurPath = "/org/pimu/KWinScript";
constexpr const char* kOurInterface = "org.pimu.KWinScript";
// The interface name is written out again here and has to equal kOurInterface: GDBus serves the
// name in this XML, the script calls the one in the constant. GDBus also checks calls against
// these signatures, so on_call sees only Task without arguments or Done with one string.
constexpr const char* kOurXml =
    "<node><interface name='org.pimu.KWinScript'>"
    "<method name='Task'><arg type='s' direction='out'/></method>"
    "<method name='Done'><arg type='s' direction='in'/></method>"
    "</interface></node>";

// The call's side of the exchange, touched only by the thread that runs it.
struct Exchange {
    std::string kwin;  // KWin's unique name: the only caller answered
    std::string task;
    std::string answer;
    // Ends the wait in exchange_with; set after answer, which is read only once this is true.
    bool done = false;
};

// GDBus dispatches this on the context that was the thread's default at registration, so it runs
// on the thread that owns the exchange, while that thread waits. Each path completes the
// invocation exactly once.
void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* exchange = static_cast<Exchange*>(data);
    // The bus fills in the sender as a unique name such as ":1.23", so it is compared with the
    // owner looked up beforehand; "org.kde.KWin" would never match.
    if (!sender || exchange->kwin != sender) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                   "Only KWin's script is answered here.");
        return;
    }
    if (std::string_view(method) == "Task") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", exchange->task.c_str()));
        return;
    }
    const char* answer = nullptr;
    g_variant_get(params, "(&s)", &answer);
    exchange->answer = answer ? answer : "";
    exchange->done = true;
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The script's file, removed with the object. KWin reads it after the load call returns.
class ScriptFile {
public:
    static std::expected<ScriptFile, std::string> write(const std::string& text) {
        GError* error = nullptr;
        char* path = nullptr;
        int fd = g_file_open_tmp("pimu-kwin-XXXXXX.js", &path, &error);
        if (fd < 0) {
            std::string why = error ? error->message : "no temporary file";
            g_clear_error(&error);
            return std::unexpected("The script for KWin could not be written: " + why);
        }
        // Takes charge of the path before writing, so a failed write also removes the file.
        ScriptFile file(path);
        g_free(path);
        sys::UniqueFd owned(fd);
        if (auto written = sys::write_all(owned.get(), text); !written)
            return std::unexpected("The script for KWin could not be written: " + written.error());
        return file;
    }
    // A moved-from string has no guaranteed content; exchange empties it, so the source's
    // destructor does not delete the file the new owner still needs.
    ScriptFile(ScriptFile&& o) noexcept : m_path(std::exchange(o.m_path, {})) {}
    ScriptFile& operator=(ScriptFile&&) = delete;
    ~ScriptFile() {
        if (!m_path.empty())
            std::remove(m_path.c_str());
    }
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    explicit ScriptFile(std::string path) : m_path(std::move(path)) {}
    std::string m_path;
};

// The process id tells running instances apart, the atomic counter the calls within one: process
// 4242 gets "pimu-4242-1", then "pimu-4242-2". Unloading goes by this name, so calls on different
// threads must not share one.
std::string plugin_name() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("pimu-{}-{}", ::getpid(), ++counter);
}

std::expected<std::string, std::string> kwin_owner(SessionBus& bus) {
    auto owner = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          g_variant_new("(s)", kKWin), "(s)");
    if (!owner)
        return std::unexpected(std::string("KWin's scripting service is not on the session bus."));
    const char* name = nullptr;
    g_variant_get(owner->get(), "(&s)", &name);
    return std::string(name ? name : "");
}

// Starts a loaded script, which KWin serves at /<id>.
std::expected<void, std::string> start(SessionBus& bus, int id) {
    auto started = bus.call(kKWin, fmt::format("/{}", id).c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr);
    if (!started)
        return std::unexpected("KWin did not start the script: " + started.error());
    return {};
}

// Loads, runs and unloads the script while `exchange` is served; the answer's text.
std::expected<std::string, std::string> exchange_with(SessionBus& bus, const ScriptFile& file, Exchange& exchange,
                                                      std::chrono::milliseconds limit) {
    const std::string plugin = plugin_name();
    auto loaded = bus.call(kKWin, "/Scripting", kScripting, "loadScript",
                           g_variant_new("(ss)", file.path().c_str(), plugin.c_str()), "(i)");
    if (!loaded)
        return std::unexpected("KWin did not load the script: " + loaded.error());
    int id = -1;
    g_variant_get(loaded->get(), "(i)", &id);
    if (id < 0)
        return std::unexpected(std::string("KWin refused the script."));
    GMainContext* ctx = g_main_context_get_thread_default();
    auto started = start(bus, id);
    // A failed start skips the wait. Both failures are reported only after the unload, so it is
    // sent on either path.
    const bool answered = started && linux_desktop::wait_in(ctx, exchange.done, limit);
    (void)bus.call(kKWin, "/Scripting", kScripting, "unloadScript", g_variant_new("(s)", plugin.c_str()), "(b)");
    if (!started)
        return std::unexpected(started.error());
    if (!answered)
        return std::unexpected(fmt::format("KWin's script did not answer within {} seconds.",
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return exchange.answer;
}

// What `act` returned, or the error the script threw.
std::expected<Json, std::string> answer_of(const std::string& text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object either:
    // one test covers both.
    auto answer = Json::parse(text, nullptr, false);
    if (!answer.is_object())
        return std::unexpected(std::string("KWin's script answered something unreadable."));
    if (auto error = answer.find("error"); error != answer.end())
        return std::unexpected("KWin's script failed: " + (error->is_string() ? error->get<std::string>() : "?"));
    // JSON.stringify drops a key whose value is undefined, so an act that returns nothing sends {}
    // and gives null here, not an error.
    return answer.value("ok", Json());
}

std::expected<Json, std::string> run_once(std::string_view act_body, const Json& task,
                                          std::chrono::milliseconds limit) {
    auto bus = SessionBus::open();
    if (!bus)
        return std::unexpected(bus.error());
    auto owner = kwin_owner(**bus);
    if (!owner)
        return std::unexpected(owner.error());
    const char* ours = g_dbus_connection_get_unique_name((*bus)->connection());
    if (!ours || !g_dbus_is_unique_name(ours))
        return std::unexpected(std::string("The session bus gave no name to answer on."));
    auto file = ScriptFile::write(script_text(act_body, ours));
    if (!file)
        return std::unexpected(file.error());

    // Bytes in the task that are not UTF-8 become U+FFFD instead of making dump throw.
    Exchange exchange{*owner, task.dump(-1, ' ', false, Json::error_handler_t::replace), {}, false};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kOurXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    // Pushed before the object is registered, because GDBus ties the object to the default context
    // of that moment. With another one, Task would go unanswered during the wait and the call
    // would run to its limit.
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    guint registered = g_dbus_connection_register_object((*bus)->connection(), kOurPath, node->interfaces[0], &vtable,
                                                         &exchange, nullptr, nullptr);
    auto text = registered ? exchange_with(**bus, *file, exchange, limit)
                           : std::unexpected(std::string("The object KWin's script calls could not be served."));
    // The registration holds a bare pointer to exchange, so it ends while exchange is alive. An
    // error in text is returned only after this cleanup, since the pushed context has to be popped
    // on each path.
    if (registered)
        g_dbus_connection_unregister_object((*bus)->connection(), registered);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    g_dbus_node_info_unref(node);
    if (!text)
        return std::unexpected(text.error());
    return answer_of(*text);
}

}  // namespace

// Only the template's own braces are doubled for fmt; act_body goes in as an argument, so its
// braces stay single. The try spans both the parsing and act: a throw still ends in a Done call,
// where otherwise the waiting side would learn nothing until its limit.
std::string script_text(std::string_view act_body, std::string_view bus_name) {
    const Json us{{"service", bus_name}, {"path", kOurPath}, {"interface", kOurInterface}};
    // Escaped to ASCII: an older script engine takes U+2028 in a string for the end of a line.
    return fmt::format(R"js((function () {{
const pimu = {};
function act(task) {{
{}
}}
callDBus(pimu.service, pimu.path, pimu.interface, "Task", function (text) {{
    let answer;
    try {{
        answer = {{ok: act(JSON.parse(text))}};
    }} catch (e) {{
        answer = {{error: String(e)}};
    }}
    callDBus(pimu.service, pimu.path, pimu.interface, "Done", JSON.stringify(answer));
}});
}})();
)js",
                       us.dump(-1, ' ', true, Json::error_handler_t::replace), act_body);
}

std::expected<Json, std::string> run_script(std::string_view act_body, const Json& task,
                                            std::chrono::milliseconds limit) {
    auto answer = run_once(act_body, task, limit);
    // The tools answer only what they make of a failure ("No app is in front."): the log keeps why.
    if (!answer)
        append_log("kwin: " + answer.error());
    return answer;
}

bool reachable() {
    auto bus = SessionBus::open();
    return bus && kwin_owner(**bus).has_value();
}

}  // namespace pimu::platform::kwin
