#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/atspi_questions.hpp"
#include "platform/linux/ewmh_window_placer.hpp"

namespace pimu::platform::atspi {

namespace {

void drop_error(GError* error) {
    if (error)
        g_error_free(error);
}

// Chromium and the Electron apps (Spotify, Visual Studio Code...) put their windows on the
// accessibility bus only when the desktop's accessibility support is on as they start: the bus's
// org.a11y.Status IsEnabled, which a screen reader turns on. The reader turns it on the same way,
// so that such apps started from then on can be read.
void turn_on_accessibility_support() {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        drop_error(error);
        return;
    }
    GVariant* done =
        g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                    g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (done)
        g_variant_unref(done);
    drop_error(error);
    g_object_unref(session);
}

// The lock and main context every AT-SPI call of this process goes through.
struct Bus {
    std::mutex mutex;
    GMainContext* context = nullptr;
    bool ready = false;
    // Applications that do not list a container's children through Collection (bus names).
    std::set<std::string> unlisting;

    static Bus& get() {
        static Bus bus;
        static std::once_flag once;
        std::call_once(once, [] {
            // 0 = initialised now, 1 = already initialised (by this process's toolkit bridge).
            turn_on_accessibility_support();
            int rc = atspi_init();
            bus.context = g_main_context_new();
            atspi_set_main_context(bus.context);
            bus.ready = rc == 0 || rc == 1;
        });
        return bus;
    }
    // Lets libatspi take in the events that keep its cache of the trees up to date.
    void pump() {
        while (g_main_context_iteration(context, FALSE)) {
        }
    }
};

std::string take_string(gchar* s) {
    if (!s)
        return {};
    std::string out(s);
    g_free(s);
    return out;
}

// AT-SPI's roles in the agent's vocabulary; every other role has no name here.
std::string_view role_name(AtspiRole role) {
    switch (role) {
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:  // drawn as a button (a calculator's keys), whatever it holds
            return "AXButton";
        case ATSPI_ROLE_CHECK_BOX:
            return "AXCheckBox";
        case ATSPI_ROLE_RADIO_BUTTON:
            return "AXRadioButton";
        case ATSPI_ROLE_LINK:
            return "AXLink";
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_SPIN_BUTTON:
            return "AXTextField";
        case ATSPI_ROLE_TEXT:
            return "AXTextArea";
        case ATSPI_ROLE_COMBO_BOX:
            return "AXComboBox";
        case ATSPI_ROLE_PAGE_TAB:
            return "AXTab";
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
            return "AXMenuItem";
        case ATSPI_ROLE_MENU:
            return "AXMenuButton";
        case ATSPI_ROLE_SLIDER:
            return "AXSlider";
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_DIALOG:
        case ATSPI_ROLE_WINDOW:
            return "AXWindow";
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
            return "AXStaticText";
        case ATSPI_ROLE_TABLE_ROW:
        case ATSPI_ROLE_LIST_ITEM:
            return "AXRow";
        default:
            return "";
    }
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    return ask_state(a, state).value_or(false);
}

// How long the bus is given to show what was just done to a window or a box. Activation and focus
// reach the accessibility bus as events after the desktop and the app made them, and a desktop
// may show the window in front as inactive for a moment (measured up to 1.5 s on KDE Plasma, and
// longer on a busy machine).
constexpr auto settle_limit = std::chrono::seconds(3);

// How long an application is given to answer a press. A busy one answers late and has still
// pressed; one that has not answered by then may press later, so it is never pressed again.
constexpr auto action_limit = std::chrono::seconds(5);

// Until `done` or `settle_limit`, the bus's events are taken in and `done` asked again. One look
// may outlast the limit (an application that hangs costs each question its whole wait), so `done`
// is asked at least `looks` times: a state that read wrong for a moment is read again.
template <class Done>
bool settled(Bus& bus, Done done, int looks = 1) {
    const auto deadline = std::chrono::steady_clock::now() + settle_limit;
    for (int look = 1; !done(); ++look) {
        if (std::chrono::steady_clock::now() >= deadline && look >= looks)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bus.pump();
    }
    return true;
}

// The applications on the bus, as libatspi keeps them from the registry's news: no application
// is asked.
std::vector<Ref> applications(AtspiAccessible* desktop) {
    std::vector<Ref> out;
    GError* error = nullptr;
    gint n = atspi_accessible_get_child_count(desktop, &error);
    drop_error(error);
    for (gint i = 0; i < n; ++i) {
        error = nullptr;
        if (auto app = hold(atspi_accessible_get_child_at_index(desktop, i, &error)))
            out.push_back(std::move(app));
        drop_error(error);
    }
    return out;
}

// The element's children one by one; `heard` is nothing when a question went unanswered (the
// children read are then only some of them).
std::vector<Ref> children_of(AtspiAccessible* a, Heard* heard = nullptr) {
    std::vector<Ref> out;
    auto basics = ask_identity(a, false).basics;
    int n = basics && basics->child_count ? *basics->child_count : 0;
    bool missed = !basics;
    for (int i = 0; i < n; ++i) {
        Children child = ask_child_at(a, i);
        missed = missed || child.heard == Heard::nothing;
        for (auto& ref : child.refs)
            out.push_back(std::move(ref));
    }
    if (heard)
        *heard = missed ? Heard::nothing : Heard::answer;
    return out;
}

// The element's text, or the part of it `pick` chooses (start and end offsets); none when it has
// no text or the part is empty.
template <typename Pick>
std::optional<std::string> text_part(AtspiAccessible* a, Pick pick) {
    AtspiText* text = atspi_accessible_get_text_iface(a);
    if (!text)
        return std::nullopt;
    GError* error = nullptr;
    std::optional<std::string> out;
    if (auto range = pick(text, &error); range && !error) {
        gchar* s = atspi_text_get_text(text, range->first, range->second, &error);
        if (!error && s)
            out = std::string(s);
        g_free(s);
    }
    drop_error(error);
    g_object_unref(text);
    return out;
}

using Offsets = std::optional<std::pair<gint, gint>>;

std::optional<std::string> text_contents(AtspiAccessible* a) {
    // -1 is the end of the text: one question instead of its length first.
    return text_part(a, [](AtspiText*, GError**) -> Offsets { return std::pair{0, -1}; });
}

std::optional<std::string> selection_of(AtspiAccessible* a) {
    return text_part(a, [](AtspiText* text, GError** error) -> Offsets {
        if (atspi_text_get_n_selections(text, error) <= 0 || *error)
            return std::nullopt;
        AtspiRange* range = atspi_text_get_selection(text, 0, error);
        Offsets out;
        if (range && !*error && range->end_offset > range->start_offset)
            out = std::pair{range->start_offset, range->end_offset};
        if (range)
            g_free(range);
        return out;
    });
}

// A rule every element matches: Collection's GetMatches with it lists a container's children.
AtspiMatchRule* any_element() {
    static AtspiMatchRule* rule = [] {
        AtspiStateSet* none = atspi_state_set_new(nullptr);
        AtspiMatchRule* r =
            atspi_match_rule_new(none, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                 ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        g_object_unref(none);
        return r;
    }();
    return rule;
}

// Whether a question went unanswered while one window was read, shared by the elements read from it.
using Missed = std::shared_ptr<std::atomic<bool>>;

class Element final : public AxElement {
public:
    explicit Element(Ref ref, Missed missed = std::make_shared<std::atomic<bool>>(false))
        : m_ref(std::move(ref)), m_missed(std::move(missed)) {}

    AtspiAccessible* raw() const { return m_ref.get(); }

    std::string role() override {
        std::lock_guard lock(Bus::get().mutex);
        return std::string(role_name(raw_role()));
    }
    std::string subrole() override {
        std::lock_guard lock(Bus::get().mutex);
        return raw_role() == ATSPI_ROLE_PASSWORD_TEXT ? "AXSecureTextField" : "";
    }
    std::optional<std::string> text(std::string_view attribute) override {
        std::lock_guard lock(Bus::get().mutex);
        if (attribute == "AXTitle")
            return basics().name;
        if (attribute == "AXDescription")
            return basics().description;
        GError* error = nullptr;
        std::optional<std::string> out;
        if (attribute == "AXPlaceholderValue") {
            if (m_ahead && std::exchange(m_ahead->placeholder, false))
                return m_ahead->parts.placeholder;
            if (GHashTable* attrs = atspi_accessible_get_attributes(raw(), &error)) {
                if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "placeholder-text")))
                    out = std::string(v);
                g_hash_table_unref(attrs);
            }
        } else if (attribute == "AXValue") {
            // A password entry's text is never read, whoever asks.
            if (raw_role() == ATSPI_ROLE_PASSWORD_TEXT)
                return std::nullopt;
            if (m_ahead && std::exchange(m_ahead->text, false))
                return m_ahead->parts.text;
            out = text_contents(raw());
        }
        if (error) {
            g_error_free(error);
            return std::nullopt;
        }
        return out;
    }
    std::optional<Rect> frame() override {
        std::lock_guard lock(Bus::get().mutex);
        if (m_ahead && std::exchange(m_ahead->frame, false))
            return m_ahead->parts.frame;
        AtspiComponent* component = atspi_accessible_get_component_iface(raw());
        if (!component)
            return std::nullopt;
        GError* error = nullptr;
        AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
        g_object_unref(component);
        std::optional<Rect> out;
        if (r && !error)
            out = Rect{double(r->x), double(r->y), double(r->width), double(r->height)};
        if (r)
            g_free(r);
        drop_error(error);
        return out;
    }
    std::size_t child_count() override {
        std::lock_guard lock(Bus::get().mutex);
        return count_of_children();
    }
    std::shared_ptr<AxElement> child(std::size_t index) override {
        std::lock_guard lock(Bus::get().mutex);
        if (auto listed = listed_child(index))
            return *listed ? std::make_shared<Element>(std::move(*listed), m_missed) : nullptr;
        Children child = ask_child_at(raw(), static_cast<int>(index));
        if (child.heard == Heard::nothing)
            m_missed->store(true);
        return child.refs.empty() ? nullptr : std::make_shared<Element>(std::move(child.refs.front()), m_missed);
    }
    bool unanswered() override { return m_missed->load(); }
    Pressed press() override {
        std::lock_guard lock(Bus::get().mutex);
        auto names = ask_action_names(raw());
        if (!names)
            return Pressed::refused;
        // Only the pressing actions: a text box's "activate" would send Enter, not focus it.
        for (std::size_t i = 0; i < names->size(); ++i) {
            const std::string& name = (*names)[i];
            if (name != "click" && name != "press" && name != "jump" && name != "toggle")
                continue;
            if (auto pressed = ask_action(raw(), static_cast<int>(i), action_limit); pressed != Pressed::refused)
                return pressed;
        }
        return Pressed::refused;
    }

    bool focus() override {
        std::lock_guard lock(Bus::get().mutex);
        // Asked as a press is, straight: libatspi's own calls (its interface check too) give an
        // application that has been up a while less than a second to answer. One without the
        // interface answers with an error.
        bool done = ask_grab_focus(raw(), action_limit);
        // What is typed next goes to the focused box: the answer waits until the box has it.
        if (done)
            settled(Bus::get(), [&] { return has_state(raw(), ATSPI_STATE_FOCUSED); });
        return done;
    }
    bool insert_text(std::string_view text) override {
        std::lock_guard lock(Bus::get().mutex);
        // A password entry is never typed into, whoever asks.
        if (raw_role() == ATSPI_ROLE_PASSWORD_TEXT)
            return false;
        AtspiEditableText* editable = atspi_accessible_get_editable_text_iface(raw());
        if (!editable)
            return false;
        GError* error = nullptr;
        gint caret = 0;
        if (AtspiText* t = atspi_accessible_get_text_iface(raw())) {
            caret = std::max(0, atspi_text_get_caret_offset(t, &error));
            drop_error(std::exchange(error, nullptr));
            g_object_unref(t);
        }
        // The toolkits take the length in bytes (GTK's gtk_editable_insert_text), as the text is.
        std::string owned(text);
        bool done =
            atspi_editable_text_insert_text(editable, caret, owned.c_str(), static_cast<gint>(owned.size()), &error) &&
            !error;
        drop_error(error);
        g_object_unref(editable);
        return done;
    }

    void read_ahead(std::span<const std::string_view> texts) override {
        std::lock_guard lock(Bus::get().mutex);
        auto asks = [&](std::string_view name) { return std::ranges::find(texts, name) != texts.end(); };
        Ahead ahead;
        ahead.placeholder = asks("AXPlaceholderValue");
        // A password entry's text is never read, whoever asks.
        ahead.text = asks("AXValue") && raw_role() != ATSPI_ROLE_PASSWORD_TEXT;
        ahead.parts = ask_item_parts(raw(), ahead.placeholder, ahead.text);
        m_ahead = std::move(ahead);
    }

private:
    // Answers asked ahead, each handed out once: later questions go to the application.
    struct Ahead {
        ItemParts parts;
        bool frame = true, placeholder = false, text = false;
    };

    // An element's role does not change: asked once, as the walk and the tools ask it often.
    // It goes out with the element's names and child count, which a walk reads next.
    AtspiRole raw_role() {
        if (!m_role)
            learn_identity();
        return m_role.value_or(ATSPI_ROLE_INVALID);
    }
    // The element's name, description and child count as first read: an element stands for one
    // reading of the window, and a new reading reads new elements.
    const Basics& basics() {
        if (!m_basics)
            learn_identity();
        return *m_basics;
    }
    // Asked once more when unanswered: a busy application may answer the second time.
    void learn_identity() {
        Identity id = ask_identity(raw(), !m_role);
        if (id.role)
            m_role = id.role;
        if (!m_role || (!m_basics && !id.basics)) {
            Identity again = ask_identity(raw(), !m_role);
            if (again.role)
                m_role = again.role;
            if (!id.basics)
                id.basics = std::move(again.basics);
        }
        if (m_basics)
            return;
        if (!id.basics) {
            m_missed->store(true);
            m_basics = Basics{std::nullopt, std::nullopt, 0};
            return;
        }
        // What the application left out of its answer is asked on its own, as libatspi asks it.
        Basics b = id.basics.value_or(Basics{});
        GError* error = nullptr;
        if (!b.name) {
            std::string name = take_string(atspi_accessible_get_name(raw(), &error));
            if (!error)
                b.name = std::move(name);
            drop_error(std::exchange(error, nullptr));
        }
        if (!b.description) {
            std::string description = take_string(atspi_accessible_get_description(raw(), &error));
            if (!error)
                b.description = std::move(description);
            drop_error(std::exchange(error, nullptr));
        }
        if (!b.child_count) {
            gint n = atspi_accessible_get_child_count(raw(), &error);
            b.child_count = error ? 0 : n;
            drop_error(error);
        }
        m_basics = std::move(b);
    }
    std::size_t count_of_children() {
        int n = *basics().child_count;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The child at `index` from the children listed so far, listing the next few when the walk
    // has come to their end; none when the application does not list children (then they are
    // asked one by one). A few at a time: a toolkit may take long over each child of a long list,
    // so no more are fetched than a walk through its first rows reads.
    std::optional<Ref> listed_child(std::size_t index) {
        Bus& bus = Bus::get();
        const char* app = raw()->parent.app ? raw()->parent.app->bus_name : nullptr;
        if (!app || bus.unlisting.contains(app))
            return std::nullopt;
        std::size_t count = count_of_children();
        if (index >= count)
            return Ref();
        while (index >= m_children.size() && !m_listed_all) {
            std::size_t want = std::min(count - std::min(count, m_children.size()), kListing);
            AtspiAccessible* after = m_children.empty() ? nullptr : m_children.back().get();
            Children listed{Heard::answer, {}};
            if (want > 0)
                listed = ask_children(raw(), after, any_element(), static_cast<int>(want));
            if (listed.heard == Heard::nothing && want > 0)
                listed = ask_children(raw(), after, any_element(), static_cast<int>(want));
            // Only an application that says it has no such question is asked child by child.
            if (listed.heard == Heard::refusal) {
                bus.unlisting.insert(app);
                return std::nullopt;
            }
            if (listed.heard == Heard::nothing) {
                m_missed->store(true);
                m_listed_all = true;
                break;
            }
            // A gone child is left out of the list: the rest come sooner, in the same order.
            m_listed_all = listed.refs.size() < want || want == 0;
            for (auto& child : listed.refs)
                m_children.push_back(std::move(child));
        }
        return index < m_children.size() ? m_children[index] : Ref();
    }

    static constexpr std::size_t kListing = 32;
    Ref m_ref;
    std::optional<AtspiRole> m_role;
    std::optional<Basics> m_basics;
    std::vector<Ref> m_children;
    bool m_listed_all = false;
    std::optional<Ahead> m_ahead;
    Missed m_missed;
};

// The element's name as its app says it now: a window titled after it was first read (as most
// apps do once their content is loaded) is named as it is, not as the cache kept it. None when
// the app does not answer, asked twice.
std::optional<std::string> name_now(AtspiAccessible* a) {
    auto basics = ask_identity(a, false).basics;
    if (!basics)
        basics = ask_identity(a, false).basics;
    if (basics && basics->name)
        return basics->name;
    return std::nullopt;
}

// The name libatspi last heard, where the app does not answer now.
std::string cached_name(AtspiAccessible* a) {
    GError* error = nullptr;
    std::string name = take_string(atspi_accessible_get_name(a, &error));
    drop_error(error);
    return name;
}

struct Front {
    Ref app, window;  // the window is null when the application shows none
};

// The application behind the window manager's active window, and its window of that title (else
// its first showing one).
std::optional<Front> front_from_x(const std::vector<Ref>& apps) {
    auto active = x11::active_window();
    if (!active || active->pid == 0)
        return std::nullopt;
    for (const auto& app : apps) {
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(app.get(), &error);
        bool known = error == nullptr;
        drop_error(error);
        if (!known || pid != active->pid)
            continue;
        auto windows = children_of(app.get());
        for (const auto& window : windows) {
            if (name_now(window.get()) == active->title)
                return Front{app, window};
        }
        for (const auto& window : windows)
            if (has_state(window.get(), ATSPI_STATE_SHOWING))
                return Front{app, window};
        return Front{app, nullptr};
    }
    return std::nullopt;
}

// The application with an active window; its first window when it has one but none is active
// cannot be told from the others, so only an active one counts. A toolkit tells the accessibility
// bus a moment after the window manager made its window active (and some never do): meanwhile
// the window manager's active window stands for it.
// The window the accessibility bus reads as active, of one of `apps`.
// Applications that left a question unanswered go into `silent`, when given, and are asked after
// the others while it is kept.
using Silent = std::set<AtspiAccessible*>;

std::optional<Front> active_front(std::vector<Ref> apps, Silent* silent = nullptr) {
    if (silent)
        std::ranges::stable_partition(apps, [&](const Ref& app) { return !silent->contains(app.get()); });
    for (const auto& app : apps) {
        Heard heard = Heard::answer;
        for (auto& window : children_of(app.get(), &heard)) {
            auto active = ask_state(window.get(), ATSPI_STATE_ACTIVE);
            if (active.value_or(false))
                return Front{app, window};
            if (!active)
                heard = Heard::nothing;
        }
        if (silent && heard == Heard::nothing)
            silent->insert(app.get());
    }
    return std::nullopt;
}

std::optional<Front> find_front(Silent* silent = nullptr) {
    Ref desktop = hold(atspi_get_desktop(0));
    if (!desktop)
        return std::nullopt;
    auto apps = applications(desktop.get());
    if (auto front = active_front(apps, silent))
        return front;
    return front_from_x(apps);
}

// What the bus showed when no window read as active: each application with its process and its
// windows' states ("?" for a question not answered in time), for the log. Window titles stay out of
// it: they carry what the user reads (a mail's subject, a document's name).
std::string bus_as_seen() {
    Ref desktop = hold(atspi_get_desktop(0));
    if (!desktop)
        return "no desktop";
    std::string out;
    for (const auto& app : applications(desktop.get())) {
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(app.get(), &error);
        drop_error(error);
        out += fmt::format("{}{} ({}):", out.empty() ? "" : "; ", cached_name(app.get()), pid);
        Heard heard = Heard::answer;
        auto windows = children_of(app.get(), &heard);
        if (heard == Heard::nothing)
            out += " ?";
        for (const auto& window : windows) {
            auto said = [&](AtspiStateType state, const char* name) {
                auto has = ask_state(window.get(), state);
                return has ? (*has ? std::string(" ") + name : std::string()) : fmt::format(" {}?", name);
            };
            out +=
                fmt::format(" [window{}{}]", said(ATSPI_STATE_ACTIVE, "active"), said(ATSPI_STATE_SHOWING, "showing"));
        }
    }
    return out.empty() ? "no application" : out;
}

// The front app and window; where none reads as active yet, the bus is given time to settle.
std::optional<Front> find_front_settled(Bus& bus) {
    std::optional<Front> front;
    const auto start = std::chrono::steady_clock::now();
    int tries = 0;
    // An application that hangs costs each question its whole wait, and one look at it may use up
    // the time in which the window in front is read again: it is asked after the others, and the
    // window in front, which may read inactive for a moment as other windows come and go, is
    // looked for three times.
    Silent silent;
    const bool found = settled(
        bus,
        [&] {
            ++tries;
            return (front = find_front(&silent)).has_value();
        },
        3);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!found)
        append_log(fmt::format("screen: no window read as active in {} ms: {}", waited.count(), bus_as_seen()));
    else if (tries > 1)
        append_log(fmt::format("screen: a window read as active after {} ms", waited.count()));
    return front;
}

// The focused element under `root`: one question to the application when it answers
// collections, else a walk.
Ref focused_under(AtspiAccessible* root) {
    if (AtspiCollection* collection = atspi_accessible_get_collection_iface(root)) {
        AtspiStateSet* states = atspi_state_set_new(nullptr);
        atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
        AtspiMatchRule* rule =
            atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                                 ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
        GError* error = nullptr;
        GArray* found =
            atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &error);
        Ref out;
        if (found && !error && found->len > 0)
            out = hold(g_array_index(found, AtspiAccessible*, 0));
        if (found) {
            for (guint i = out ? 1 : 0; i < found->len; ++i)
                g_object_unref(g_array_index(found, AtspiAccessible*, i));
            g_array_free(found, TRUE);
        }
        g_object_unref(rule);
        g_object_unref(states);
        g_object_unref(collection);
        bool failed = error != nullptr;
        drop_error(error);
        if (!failed)
            return out;
    }
    // A bounded walk, as read_screen's.
    std::vector<Ref> stack = children_of(root);
    for (int visits = 0; !stack.empty() && visits < 4000; ++visits) {
        Ref node = std::move(stack.back());
        stack.pop_back();
        if (has_state(node.get(), ATSPI_STATE_FOCUSED))
            return node;
        for (auto& child : children_of(node.get()))
            stack.push_back(std::move(child));
    }
    return nullptr;
}

// The application's showing windows; none when it left a question unanswered.
std::optional<std::vector<AppWindow>> windows_of(AtspiAccessible* app, guint pid) {
    auto name = name_now(app);
    Heard heard = Heard::answer;
    auto windows = children_of(app, &heard);
    if (!name || heard == Heard::nothing)
        return std::nullopt;
    std::vector<AppWindow> out;
    for (const auto& window : windows) {
        auto showing = ask_state(window.get(), ATSPI_STATE_SHOWING);
        if (!showing)
            return std::nullopt;
        if (!*showing)
            continue;
        auto title = name_now(window.get());
        if (!title)
            return std::nullopt;
        out.push_back({*name, std::move(*title), static_cast<std::int64_t>(pid)});
    }
    return out;
}

class Reader final : public Accessibility {
public:
    explicit Reader(Frames frames) : m_frames(frames) {}

    bool frames_on_screen() override { return m_frames == Frames::OnScreen; }

    std::vector<AppWindow> app_windows() override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        bus.pump();
        std::vector<AppWindow> out;
        Ref desktop = hold(atspi_get_desktop(0));
        if (!desktop)
            return out;
        // An application that leaves a question unanswered is asked again once the others are
        // read, and one that still does not answer is listed by the name it was last known by.
        std::vector<std::pair<Ref, guint>> later;
        for (auto& app : applications(desktop.get())) {
            GError* error = nullptr;
            guint pid = atspi_accessible_get_process_id(app.get(), &error);
            drop_error(error);
            if (auto windows = windows_of(app.get(), pid))
                std::ranges::move(*windows, std::back_inserter(out));
            else
                later.emplace_back(std::move(app), pid);
        }
        for (auto& [app, pid] : later) {
            if (auto windows = windows_of(app.get(), pid))
                std::ranges::move(*windows, std::back_inserter(out));
            else
                out.push_back({cached_name(app.get()), {}, static_cast<std::int64_t>(pid)});
        }
        return out;
    }

    bool trusted() override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        if (!bus.ready)
            return false;
        Ref desktop = hold(atspi_get_desktop(0));
        return desktop != nullptr;
    }

    std::optional<FrontApplication> front_application() override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        bus.pump();
        auto front = find_front_settled(bus);
        if (!front)
            return std::nullopt;
        return FrontApplication{std::make_shared<Element>(front->app),
                                front->window ? std::make_shared<Element>(front->window) : nullptr};
    }

    std::shared_ptr<AxElement> focused_element() override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        bus.pump();
        auto front = find_front_settled(bus);
        if (!front || !front->window)
            return nullptr;
        Ref focused = focused_under(front->window.get());
        return focused ? std::make_shared<Element>(std::move(focused)) : nullptr;
    }

    std::shared_ptr<AxElement> settled_focused_element() override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        bus.pump();
        Ref focused;
        settled(bus, [&] {
            auto front = find_front();
            return front && front->window && (focused = focused_under(front->window.get()));
        });
        return focused ? std::make_shared<Element>(std::move(focused)) : nullptr;
    }

    std::optional<std::string> selected_text() override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        bus.pump();
        auto front = find_front_settled(bus);
        if (!front || !front->window)
            return std::nullopt;
        Ref focused = focused_under(front->window.get());
        if (!focused)
            return std::nullopt;
        return selection_of(focused.get());
    }

    std::shared_ptr<AxElement> application(const std::vector<std::int64_t>& pids) override {
        Bus& bus = Bus::get();
        std::lock_guard lock(bus.mutex);
        bus.pump();
        Ref desktop = hold(atspi_get_desktop(0));
        if (!desktop)
            return nullptr;
        auto apps = applications(desktop.get());
        for (auto pid : pids)
            for (auto& app : apps) {
                GError* error = nullptr;
                guint app_pid = atspi_accessible_get_process_id(app.get(), &error);
                bool known = error == nullptr;
                drop_error(error);
                if (known && static_cast<std::int64_t>(app_pid) == pid) {
                    // Read afresh: a window that fills in after it was first read (search results
                    // arriving) is seen as it is now, not as the cache kept it.
                    atspi_accessible_clear_cache(app.get());
                    return std::make_shared<Element>(std::move(app));
                }
            }
        return nullptr;
    }

private:
    Frames m_frames;
};

// The modifier states a key may arrive in that change nothing for it: Caps Lock and Num Lock
// (X's Lock and Mod2), each on or off. The registry hands a listener only the keys whose
// modifiers are exactly its mask.
constexpr std::array<AtspiKeyMaskType, 4> kLockStates{0, 1u << 1, 1u << 4, (1u << 1) | (1u << 4)};
constexpr AtspiKeyEventMask kPresses = 1u << ATSPI_KEY_PRESSED_EVENT;

// Listens to the keys the applications report to the registry, for as long as it lives.
class KeyListener {
public:
    KeyListener() : m_listener(atspi_device_listener_new(&KeyListener::heard, &m_heard, nullptr)) {
        // The registry answers false where it cannot grab the keys from an X server (Wayland), yet
        // hands on the keys the applications report: only an error says it was not reached.
        for (auto mask : kLockStates) {
            GError* error = nullptr;
            (void)atspi_register_keystroke_listener(m_listener, nullptr, mask, kPresses, ATSPI_KEYLISTENER_NOSYNC,
                                                    &error);
            m_registered = m_registered || !error;
            drop_error(error);
        }
    }
    ~KeyListener() {
        // Keys handed on meanwhile are answered first, so that no application waits on them.
        Bus::get().pump();
        for (auto mask : kLockStates) {
            GError* error = nullptr;
            atspi_deregister_keystroke_listener(m_listener, nullptr, mask, kPresses, &error);
            drop_error(error);
        }
        g_object_unref(m_listener);
    }
    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;

    [[nodiscard]] bool registered() const { return m_registered; }
    // Whether a key was heard since the last time this was asked.
    [[nodiscard]] bool take_heard() { return std::exchange(m_heard, false); }

private:
    static gboolean heard(AtspiDeviceEvent* event, void* heard) {
        *static_cast<bool*>(heard) = true;
        g_boxed_free(ATSPI_TYPE_DEVICE_EVENT, event);
        return FALSE;  // the key goes on to the application
    }
    bool m_heard = false;
    bool m_registered = false;
    AtspiDeviceListener* m_listener;
};

}  // namespace

std::shared_ptr<Accessibility> make_accessibility(Frames frames) {
    return std::make_shared<Reader>(frames);
}

bool key_heard(const std::function<bool()>& press, std::chrono::milliseconds limit) {
    // How often the key is sent again while none is heard: a key sent before the focused window
    // took up the keyboard reached nothing, and only a later one can be heard.
    constexpr auto again = std::chrono::milliseconds(200);
    constexpr auto poll = std::chrono::milliseconds(10);
    Bus& bus = Bus::get();
    std::lock_guard lock(bus.mutex);
    if (!bus.ready)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A key counts only when it was sent while a window read as active: the desktop had then
    // given that window the keyboard. Before (a desktop whose last keyboard went away takes the
    // window's focus with it), the desktop's own shell hears the keys, and reports them too. So
    // the keys are sent until a window is active before anyone listens: while this process
    // listens, an application that reports a key waits for the registry, which waits for this
    // process's answer, and a question this process asked that application meanwhile went
    // unanswered until it timed out (the shell's and the window's states then read as none).
    for (;;) {
        bus.pump();
        Ref desktop = hold(atspi_get_desktop(0));
        if (desktop && active_front(applications(desktop.get())))
            break;
        if (std::chrono::steady_clock::now() >= deadline || !press())
            return false;
        std::this_thread::sleep_for(again);
    }
    KeyListener listener;
    if (!listener.registered())
        return false;
    // From here on nothing is asked of the applications: the bus is only pumped, so that each key
    // handed on is answered at once.
    for (auto next = std::chrono::steady_clock::now();;) {
        bus.pump();
        if (listener.take_heard())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        if (now >= next) {
            if (!press())
                return false;
            next = now + again;
        }
        std::this_thread::sleep_for(poll);
    }
}

}  // namespace pimu::platform::atspi
