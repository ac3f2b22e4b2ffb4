/*
 * Lists, raises, hides, closes and places windows by sending one fixed JavaScript body, kAct, to
 * KWin with a small JSON task whose "do" picks the branch. For a listing, the answer is read
 * leniently into Window records, turned into OpenWindow rows and merged with the accessibility
 * bus's rows. The id and process id that merging leaves on a row later decide whether Windows
 * sends an action to the bus, to KWin, or to one after the other. Placer keeps no window: each of
 * its calls concerns whatever is active when that script runs.
 */
#include "platform/linux/kwin_windows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "platform/linux/kwin_script.hpp"

namespace pimu::platform::kwin {

namespace {

using Json = nlohmann::ordered_json;
using linux_desktop::OpenWindow;

// What the script does with its task ({"do": ..., and the task's data}). KWin 6 renamed the
// workspace's windows and screens: the script asks for whichever this KWin has (5.27 tested).
// A window is found again by its id; "front", "area" and "place" are about the active window.
constexpr std::string_view kAct = R"js(
const six = typeof workspace.windowList === "function";
const all = six ? workspace.windowList() : workspace.clientList();
const active = six ? workspace.activeWindow : workspace.activeClient;
function activate(w) {
    if (six)
        workspace.activeWindow = w;
    else
        workspace.activeClient = w;
    return (six ? workspace.activeWindow : workspace.activeClient) === w;
}
function described(w) {
    const g = w.frameGeometry;
    return {id: String(w.internalId), caption: w.caption, resourceClass: w.resourceClass,
            resourceName: w.resourceName, desktopFile: w.desktopFileName, pid: w.pid,
            listed: (w.normalWindow || w.dialog) && !w.skipTaskbar, active: w === active,
            x11: typeof w.windowId === "number",
            frame: {x: g.x, y: g.y, w: g.width, h: g.height}};
}
function byId(id) {
    for (let i = 0; i < all.length; ++i)
        if (String(all[i].internalId) === id)
            return all[i];
    return null;
}
function inside(r, x, y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}
if (task.do === "list") {
    const out = [];
    for (let i = 0; i < all.length; ++i)
        out.push(described(all[i]));
    return out;
}
if (task.do === "front")
    return active ? described(active) : null;
if (task.do === "area") {
    let screen = workspace.activeScreen;
    if (six) {
        for (let i = 0; i < workspace.screens.length; ++i)
            if (inside(workspace.screens[i].geometry, task.x, task.y))
                screen = workspace.screens[i];
    } else {
        for (let i = 0; i < workspace.numScreens; ++i)
            if (inside(workspace.clientArea(KWin.ScreenArea, i, workspace.currentDesktop), task.x, task.y))
                screen = i;
    }
    const a = workspace.clientArea(KWin.MaximizeArea, screen, workspace.currentDesktop);
    return {x: a.x, y: a.y, w: a.width, h: a.height};
}
if (task.do === "place") {
    if (!active)
        return false;
    if (active.fullScreen)
        active.fullScreen = false;
    active.setMaximize(false, false);
    active.frameGeometry = {x: task.x, y: task.y, width: task.w, height: task.h};
    return true;
}
const w = byId(task.id);
if (!w)
    return false;
if (task.do === "raise") {
    if (w.minimized)
        w.minimized = false;
    return activate(w);
}
if (task.do === "hide") {
    w.minimized = true;
    return w.minimized;
}
if (task.do === "close") {
    w.closeWindow();
    return true;
}
throw new Error("no such task: " + task.do);
)js";

// These readers take a missing key and a value of the wrong type alike, giving an empty string, 0
// or false, so one odd property does not lose the whole window.
std::string string_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double number_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

bool flag_at(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

Rect rect_of(const Json& j) {
    if (!j.is_object())
        return {};
    return {number_at(j, "x"), number_at(j, "y"), number_at(j, "w"), number_at(j, "h")};
}

// Without an id there is no window: later actions find it by id, and Windows reads an empty id as
// one KWin does not know. The null that "front" answers when nothing is active ends here too.
std::optional<Window> window_of(const Json& j) {
    if (!j.is_object() || string_at(j, "id").empty())
        return std::nullopt;
    // Filled by position, so this order has to follow the fields of Window.
    Window w{string_at(j, "id"),           string_at(j, "caption"),     string_at(j, "resourceClass"),
             string_at(j, "resourceName"), string_at(j, "desktopFile"), static_cast<std::int64_t>(number_at(j, "pid"))};
    w.listed = flag_at(j, "listed");
    w.active = flag_at(j, "active");
    w.x11 = flag_at(j, "x11");
    if (auto frame = j.find("frame"); frame != j.end())
        w.frame = rect_of(*frame);
    return w;
}

std::expected<std::vector<OpenWindow>, std::string> kwin_windows() {
    auto answer = run_script(kAct, Json{{"do", "list"}});
    if (!answer)
        return std::unexpected(answer.error());
    std::vector<OpenWindow> out;
    for (const auto& w : windows_in(*answer))
        if (w.listed)
            out.push_back(open_window(w));
    return out;
}

// Acts on the window with KWin's id; false when KWin no longer has it or did not do it.
Done on_window(const OpenWindow& window, const char* task, std::string_view refusal) {
    auto done = run_script(kAct, Json{{"do", task}, {"id", window.id}});
    if (!done)
        return std::unexpected(done.error());
    // A script that ran but answered false, as when byId finds nothing, gets the caller's sentence
    // with the app's name put in: for "kate", "KWin did not minimise kate's window." The sentence
    // arrives at run time, hence fmt::runtime.
    if (!done->is_boolean() || !done->get<bool>())
        return std::unexpected(fmt::format(fmt::runtime(refusal), window.app));
    return {};
}

class Windows final : public linux_desktop::AppWindows {
public:
    explicit Windows(std::shared_ptr<AppWindows> accessible) : m_accessible(std::move(accessible)) {}

    // The bus's list alone when KWin does not answer; KWin's alone when the bus does not.
    std::expected<std::vector<OpenWindow>, std::string> windows() override {
        // Both sources are asked in any case. When both fail, the bus's error is the one returned
        // and KWin's is only in the log, written by run_script.
        auto kwin = kwin_windows();
        auto accessible = m_accessible->windows();
        if (!kwin)
            return accessible;
        return merged(accessible ? std::move(*accessible) : std::vector<OpenWindow>{}, std::move(*kwin));
    }
    // A window on the accessibility bus is first asked to come forward itself, as elsewhere; KWin
    // brings it when that fails, and brings the windows the bus does not list.
    Done raise(const OpenWindow& window) override {
        // A row with a process id and a KWin id tries the bus, then KWin. One with process id 0
        // and a KWin id goes straight to KWin. One without a KWin id has only the bus, whose error
        // is then final.
        if (window.pid != 0 || window.id.empty()) {
            auto asked = m_accessible->raise(window);
            if (asked || window.id.empty())
                return asked;
        }
        return on_window(window, "raise", "KWin did not bring {}'s window to the front.");
    }
    Done hide(const OpenWindow& window) override {
        if (window.id.empty())
            return m_accessible->hide(window);
        return on_window(window, "hide", "KWin did not minimise {}'s window.");
    }
    Done close(const OpenWindow& window) override {
        if (window.id.empty())
            return m_accessible->close(window);
        // The script answers true once closeWindow() has been called, so success means the window
        // was asked to close, not that it is gone.
        return on_window(window, "close", "KWin no longer has {}'s window.");
    }

private:
    std::shared_ptr<AppWindows> m_accessible;
};

class Placer final : public WindowPlacer {
public:
    std::optional<PlacedWindow> front() override {
        auto answer = run_script(kAct, Json{{"do", "front"}});
        // A failed script and an empty desktop look the same to the caller: no window.
        if (!answer)
            return std::nullopt;
        auto w = window_of(*answer);
        if (!w)
            return std::nullopt;
        return PlacedWindow{w->resource_class, w->frame};
    }
    // The point picks the screen, with the right and bottom edges excluded: of two screens 1920
    // wide side by side, x = 1920 lies on the second. A point on no screen falls back to the
    // active one. A failed script gives an all-zero rectangle.
    Rect work_area_at(double x, double y) override {
        auto answer = run_script(kAct, Json{{"do", "area"}, {"x", x}, {"y", y}});
        return answer ? rect_of(*answer) : Rect{};
    }
    std::expected<void, std::string> place(const Rect& frame) override {
        // Position and size are rounded separately, halves away from zero: x 10.5 and width 99.4
        // are sent as 11 and 99.
        auto placed = run_script(kAct, Json{{"do", "place"},
                                            {"x", std::lround(frame.x)},
                                            {"y", std::lround(frame.y)},
                                            {"w", std::lround(frame.w)},
                                            {"h", std::lround(frame.h)}});
        if (!placed)
            return std::unexpected(placed.error());
        if (!placed->is_boolean() || !placed->get<bool>())
            return std::unexpected(std::string("No window is in front."));
        return {};
    }
};

bool same_window(const OpenWindow& a, const OpenWindow& b) {
    return a.pid == b.pid && a.title == b.title;
}

}  // namespace

std::vector<Window> windows_in(const Json& answer) {
    std::vector<Window> out;
    if (!answer.is_array())
        return out;
    for (const auto& item : answer)
        if (auto w = window_of(item))
            out.push_back(std::move(*w));
    return out;
}

OpenWindow open_window(const Window& window) {
    OpenWindow out{window.resource_class.empty() ? window.resource_name : window.resource_class,
                   window.caption,
                   {},
                   window.id,
                   window.pid};
    // A Wayland client's resource name is only its program's file, which other apps may share.
    std::vector<const std::string*> names{&window.resource_class, &window.desktop_file};
    // An X client of class "Firefox", desktop entry "firefox" and instance "Navigator" answers to
    // "firefox" and "navigator"; the duplicate is dropped after lowering.
    if (window.x11)
        names.push_back(&window.resource_name);
    for (const auto* name : names) {
        auto lowered = text::lower(*name);
        if (!lowered.empty() && std::ranges::find(out.names, lowered) == out.names.end())
            out.names.push_back(std::move(lowered));
    }
    return out;
}

std::vector<OpenWindow> merged(std::vector<OpenWindow> accessible, std::vector<OpenWindow> kwin) {
    // Marks the KWin windows already paired, so that each goes to at most one row: two windows of
    // one process with equal titles get two different ids.
    std::vector<bool> taken(kwin.size(), false);
    // The bus's row keeps its own name, title and process id and gains KWin's id and the names it
    // lacks.
    auto take = [&](OpenWindow& a, std::size_t k) {
        taken[k] = true;
        a.id = kwin[k].id;
        for (auto& n : kwin[k].names)
            if (std::ranges::find(a.names, n) == a.names.end())
                a.names.push_back(n);
    };
    // Points into accessible, so nothing may be appended to that vector until the second pass is
    // over; growing it could move the rows.
    std::vector<OpenWindow*> unmatched;
    for (auto& a : accessible) {
        std::size_t k = 0;
        while (k < kwin.size() && (taken[k] || !same_window(a, kwin[k])))
            ++k;
        if (k < kwin.size())
            take(a, k);
        else
            unmatched.push_back(&a);
    }
    // A title the two tell differently (KWin numbers equal ones): a process with one window left on
    // each side is the same window.
    for (auto* a : unmatched) {
        // Process id 0 identifies no process, so sharing it proves nothing about two rows.
        if (a->pid == 0)
            continue;
        std::vector<std::size_t> left;
        for (std::size_t k = 0; k < kwin.size(); ++k)
            if (!taken[k] && kwin[k].pid == a->pid)
                left.push_back(k);
        // Say process 900 has "Notes" twice on the bus, and "Notes" and "Notes <2>" in KWin. The
        // first pass pairs one "Notes", one window is left on each side, and they are paired here.
        // With two left on either side the match would be a guess, and an action could hit the
        // wrong window, so they stay apart.
        auto alike = std::ranges::count_if(unmatched, [&](const OpenWindow* o) { return o->pid == a->pid; });
        if (left.size() == 1 && alike == 1)
            take(*a, left.front());
    }
    for (std::size_t k = 0; k < kwin.size(); ++k)
        if (!taken[k]) {
            // Clearing the process id makes Windows::raise skip the bus for this row; the KWin id
            // stays as the only handle.
            kwin[k].pid = 0;
            accessible.push_back(std::move(kwin[k]));
        }
    return accessible;
}

// accessible must not be null: windows() calls it without a check. It is shared and kept as long
// as the returned object lives.
std::shared_ptr<linux_desktop::AppWindows> make_app_windows(std::shared_ptr<linux_desktop::AppWindows> accessible) {
    return std::make_shared<Windows>(std::move(accessible));
}

std::shared_ptr<WindowPlacer> make_window_placer() {
    return std::make_shared<Placer>();
}

}  // namespace pimu::platform::kwin
