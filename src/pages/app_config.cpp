/*
 * Turns the JSON configuration built into the program into an AppConfig, or into one error text.
 * Reader objects, one per JSON object, share a single error string: a failed read records its
 * complaint if it is the first and returns an empty value, so parse can read everything and check
 * once near the end. Only then are the version and the required island window checked. The
 * accessors rely on these checks, so an AppConfig should come from parse or load.
 */
#include "pages/app_config.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "pages/assets_data.hpp"

namespace pimu::app_config {

namespace {

using json::Json;

// Reads fields of one object, remembering the first failure so that a caller checks once.
class Reader {
public:
    // Keeps references to the object and the error, so both must outlive the Reader. Something
    // other than an object is recorded at once, and later reads then return empty values.
    Reader(const Json& object, std::string where, std::string& error)
        : m_object(object), m_where(std::move(where)), m_error(error) {
        if (!m_object.is_object())
            fail("", "an object");
    }

    // An empty result may be a real value or a failure; only the shared error tells them apart.
    // The same holds for the other reads.
    std::string text(std::string_view key) {
        const Json* v = get(key);
        if (v && v->is_string())
            return v->get<std::string>();
        fail(key, "a text");
        return {};
    }
    bool flag(std::string_view key) {
        const Json* v = get(key);
        if (v && v->is_boolean())
            return v->get<bool>();
        fail(key, "true or false");
        return false;
    }
    double number(std::string_view key) {
        const Json* v = get(key);
        if (v && v->is_number())
            return v->get<double>();
        fail(key, "a number");
        return 0;
    }
    std::vector<std::string> texts(std::string_view key) {
        const Json* v = get(key);
        std::vector<std::string> out;
        if (v && v->is_array()) {
            for (const auto& item : *v) {
                if (!item.is_string())
                    break;
                out.push_back(item.get<std::string>());
            }
            // A wrong item stops the loop early, which leaves the copy shorter: ["a", 1, "b"]
            // yields 1 of 3 and fails. An empty list matches at 0 and is accepted.
            if (out.size() == v->size())
                return out;
        }
        fail(key, "a list of texts");
        return {};
    }
    const Json& child(std::string_view key) {
        // Static because a reference to it is returned. It is a JSON null, so a Reader built on it
        // finds no object, and its complaint is dropped since the missing key was recorded first.
        static const Json empty;
        const Json* v = get(key);
        if (v)
            return *v;
        fail(key, "present");
        return empty;
    }

private:
    const Json* get(std::string_view key) {
        if (!m_object.is_object())
            return nullptr;
        auto it = m_object.find(std::string(key));
        return it == m_object.end() ? nullptr : &*it;
    }
    void fail(std::string_view key, std::string_view what) {
        // Later failures often follow from the first, so only that one is kept. A wrong width
        // reads "windows[].width must be a number"; an empty key names the object itself, as in
        // "identity must be an object".
        if (!m_error.empty())
            return;
        m_error = key.empty() ? fmt::format("{} must be {}", m_where, what)
                              : fmt::format("{}.{} must be {}", m_where, key, what);
    }

    const Json& m_object;
    std::string m_where;
    std::string& m_error;
};

// Accepts exactly three numbers with dots between them. "1.2" fails for lack of a second dot,
// "1.2.3-beta" on the text left over, and a number too large for int through the error code of
// from_chars.
std::expected<Version, std::string> parse_version(std::string_view text) {
    Version v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc{} || next == p)
            return std::unexpected(fmt::format("bad version \"{}\"", text));
        p = next;
        if (i < 2) {
            if (p == end || *p != '.')
                return std::unexpected(fmt::format("bad version \"{}\"", text));
            ++p;
        }
    }
    if (p != end)
        return std::unexpected(fmt::format("bad version \"{}\"", text));
    return v;
}

// Every key is required, so a new field here must also be added to each window in the
// configuration, or parse fails.
WindowConfig read_window(const Json& object, std::string& error) {
    Reader r(object, "windows[]", error);
    WindowConfig w;
    w.label = r.text("label");
    w.url = r.text("url");
    w.title = r.text("title");
    w.width = r.number("width");
    w.height = r.number("height");
    w.resizable = r.flag("resizable");
    w.maximizable = r.flag("maximizable");
    w.minimizable = r.flag("minimizable");
    w.closable = r.flag("closable");
    w.decorations = r.flag("decorations");
    w.shadow = r.flag("shadow");
    w.transparent = r.flag("transparent");
    w.always_on_top = r.flag("alwaysOnTop");
    w.always_on_bottom = r.flag("alwaysOnBottom");
    w.visible_on_all_workspaces = r.flag("visibleOnAllWorkspaces");
    w.skip_taskbar = r.flag("skipTaskbar");
    w.visible = r.flag("visible");
    w.focus = r.flag("focus");
    w.focusable = r.flag("focusable");
    w.fullscreen = r.flag("fullscreen");
    w.maximized = r.flag("maximized");
    w.content_protected = r.flag("contentProtected");
    w.drag_drop_enabled = r.flag("dragDropEnabled");
    w.allow_link_preview = r.flag("allowLinkPreview");
    return w;
}

}  // namespace

// Answers from the two lists alone, by exact text with no patterns; an empty list therefore allows
// nothing.
bool PagePermissions::allows(std::string_view window, std::string_view operation) const {
    auto has = [](const std::vector<std::string>& list, std::string_view item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    return has(windows, window) && has(operations, operation);
}

// The reference points into the windows list, so it lasts only while this configuration lives and
// the list is unchanged. With a repeated label the first window is returned.
const WindowConfig& AppConfig::island() const {
    for (const auto& w : windows) {
        if (w.label == "island")
            return w;
    }
    // parse() refuses a configuration without it.
    std::abort();
}

// Joins directives in list order: default-src with 'self' and img-src with * and data: give
// "default-src 'self'; img-src * data:".
std::string policy_text(const std::vector<Directive>& policy) {
    std::string out;
    for (const auto& d : policy) {
        if (!out.empty())
            out += "; ";
        out += d.name;
        for (const auto& s : d.sources)
            out += " " + s;
    }
    return out;
}

std::expected<AppConfig, std::string> parse(std::string_view json_text) {
    // A repeated key is an error, so that one of two values cannot win unnoticed.
    auto doc = json::parse(json_text, {.duplicates = json::DuplicateKeys::Reject});
    if (!doc)
        return std::unexpected("application configuration: " + doc.error());
    std::string error;
    Reader top(*doc, "configuration", error);
    AppConfig c;

    Reader id(top.child("identity"), "identity", error);
    c.identity.product_name = id.text("productName");
    c.identity.version = id.text("version");
    c.identity.identifier = id.text("identifier");
    c.identity.authors = id.texts("authors");
    c.identity.description = id.text("description");

    const Json& windows = top.child("windows");
    if (windows.is_array()) {
        for (const auto& w : windows)
            c.windows.push_back(read_window(w, error));
    } else if (error.empty()) {
        error = "configuration.windows must be a list";
    }

    Reader security(top.child("security"), "security", error);
    const Json& csp = security.child("csp");
    if (csp.is_array()) {
        for (const auto& d : csp) {
            // An entry looks like ["img-src", ["*", "data:"]]. The loop may stop half way because
            // the recorded error makes parse discard the whole result.
            if (!d.is_array() || d.size() != 2 || !d[0].is_string() || !d[1].is_array()) {
                if (error.empty())
                    error = "security.csp entries must be [directive, [sources]]";
                break;
            }
            Directive directive{d[0].get<std::string>(), {}};
            for (const auto& s : d[1]) {
                if (s.is_string())
                    directive.sources.push_back(s.get<std::string>());
            }
            c.policy.push_back(std::move(directive));
        }
    } else if (error.empty()) {
        error = "security.csp must be a list";
    }

    Reader perms(top.child("permissions"), "permissions", error);
    c.permissions.windows = perms.texts("windows");
    c.permissions.local_pages_only = perms.flag("localPagesOnly");
    c.permissions.operations = perms.texts("operations");

    Reader bundle(top.child("bundle"), "bundle", error);
    c.icons = bundle.texts("icons");

    Reader frontend(top.child("frontend"), "frontend", error);
    c.scheme = frontend.text("scheme");
    c.host = frontend.text("host");

    // Must come before the version check: a missing version reads as empty text and would
    // otherwise be reported as a bad version, hiding the real cause.
    if (!error.empty())
        return std::unexpected("application configuration: " + error);
    auto semver = parse_version(c.identity.version);
    if (!semver)
        return std::unexpected("application configuration: " + semver.error());
    c.identity.semver = *semver;
    // Upholds the promise that island() depends on, since that method aborts when the window is
    // absent.
    if (std::none_of(c.windows.begin(), c.windows.end(), [](const auto& w) { return w.label == "island"; })) {
        return std::unexpected("application configuration: no window labelled \"island\"");
    }
    return c;
}

std::expected<AppConfig, std::string> load() {
    return parse(assets::data::app_config_json);
}

Icon window_icon() {
    // The size is the side of a square with 4 bytes per pixel: a side of 32 would make 4096 bytes.
    const auto n = assets::data::window_icon_size;
    return {{assets::data::window_icon_rgba, n * n * 4}, static_cast<int>(n)};
}

}  // namespace pimu::app_config
