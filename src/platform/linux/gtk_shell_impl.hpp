// The inside of the GTK shell, shared by the files that implement it (not for use elsewhere):
//   gtk_shell.cpp     the shell itself: start-up, windows made and ended, the main loop and the
//                     one door onto it
//   gtk_web_view.cpp  the web view side: the pimu:// scheme, the page bridge (invokes and events),
//                     navigation, running scripts
//   gtk_drops.cpp     files dragged over and dropped on a window
//   gtk_windows.cpp   the windows side: window events, displays and pointer, window queries and
//                     changes, frames
//   gtk_pointer_cover.cpp  the pointer over a window cut to nothing, and drags over a cut window
//   gtk_fitted_window.cpp  a window only as large as what its page draws
//   gtk_cut_wait.cpp       a new cut (a figure's outline, the island shrinking), taken once its
//                          view paints it
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/linux/gobject_ptr.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/layer_shell.hpp"
#include "platform/linux/pointer_activity.hpp"

// GTK, WebKit and Xlib last: Xlib defines macros (None, Bool, Status...) that other headers trip on.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace pimu::platform::gtk {

inline constexpr const char* scheme = "pimu";
inline constexpr const char* origin = "pimu://localhost";

// A cut the window waits to take until its view paints it (gtk_cut_wait.cpp): a figure's outline,
// row by row, or the island's drawn area.
using WaitingCut = std::variant<std::vector<Frame>, DrawnArea>;

// One window with its web view. Lives on the main thread until the shell ends.
struct Win {
    GtkShell::Impl* impl = nullptr;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // A layer surface of the compositor (layer_shell.hpp) rather than an X window.
    bool layered = false;
    // Where the layer surface was when the primary button was last pressed on it (logical points).
    std::pair<int, int> pressed_at;
    // A layer surface's place as last asked for (logical points); natives hold the place the
    // compositor has taken, from which the surface's pointer events are measured. The places sent
    // and not yet known taken, each with its mark (LayerShell::send_place), and the last mark given.
    std::pair<int, int> place_asked;
    std::deque<std::pair<guint32, std::pair<int, int>>> places_sent;
    guint32 last_place_mark = 0;
    // The frame last asked for while the window manager has not confirmed it (logical points).
    std::optional<Frame> requested;
    // The size last given by set_size (logical points).
    std::optional<std::pair<int, int>> size_asked;

    // Where the pointer may reach the window (set_pointer_area): whether it was set, and the area
    // (none: nowhere). Kept to shape the window manager's frame anew each time the window maps.
    bool pointer_area_set = false;
    std::optional<Frame> pointer_area;
    // Where the window still takes the pointer while it lets it through (set_pointer_reach).
    std::vector<Frame> pointer_reach;
    // Where a figure's page draws, row by row (set_drawn_outline); empty: the drawn area it was given (set_drawn_area).
    std::vector<Frame> outline;
    // Whether the view has painted since the window was last shown, and while it has not, the look
    // at it due next and when the window began to wait for it (awaits_first_paint).
    struct FirstPaint {
        bool seen = false;
        guint check = 0;
        gint64 since_us = 0;
    } first_paint;
    // Cuts the page reported that the view has not been seen to paint yet, oldest first, while the
    // window keeps the cut it has (gtk_cut_wait.cpp): a figure's outlines, or the island's drawn
    // areas where it shrank. The view's frames without any of them since one was last taken, when
    // the wait began and when the view last painted, the timer that ends a wait the view paints
    // nothing for, and whether such an end was logged.
    struct CutWait {
        std::deque<WaitingCut> cuts;
        int frames = 0;
        gint64 since_us = 0;
        gint64 last_frame_us = 0;
        guint timer = 0;
        bool slow_logged = false;
        bool probing = false;  // the view is drawn into a picture to be looked at
    } cut_wait;

    // Events for the page while it loads, delivered once its bridge says the page's own scripts
    // have run (they listen by then); a window made for a moment's use, like the agent's overlay,
    // would otherwise miss its first. WebKit's load-finished is no such sign: it can come while
    // module scripts are still being fetched. `documents` counts the documents the view has
    // committed, so that a ready sign is only taken for the document that gave it.
    bool page_ready = false;
    unsigned documents = 0;
    std::vector<std::pair<std::string, std::string>> held_events;  // event, payload
    // Events sent to the ready document, which counts those it has run: equal counts mean none is
    // on its way to it. And what a page renewed in a fresh web process hears back from the one before.
    std::uint64_t dispatched = 0;
    std::string carried;
    // The page's web processes that ended unasked (crashed, or killed over memory) each within a
    // minute of the one before, and when the last did: the page is loaded again in a new one, so
    // long as they do not end faster than it starts (restart_page).
    int quick_crashes = 0;
    gint64 last_crash_us = 0;

    // When a show of the hidden window was asked for, until its page reports its first frame
    // (report_first_frames).
    std::optional<std::chrono::steady_clock::time_point> show_asked;
    // The off-screen window the page is drawn in until the window is first shown
    // (draw_while_hidden); none after that.
    GtkWidget* offscreen = nullptr;

    // A drag of files over the window: the paths are fetched once when it enters.
    bool drag_entered = false;
    bool drag_fetching = false;
    bool dropping = false;
    guint pending_leave = 0;
    // The window's top level as the X server stacks it (see gtk_drops.cpp) and its last size.
    ::Window top = 0;
    int top_x = 0, top_y = 0, top_width = 0, top_height = 0;
    // The pointer to be moved a pixel and back once the window is laid out at its new size, for a
    // drag at rest over where it grew (show_growth_to_drag), at the latest by the given time.
    guint drag_recheck = 0;
    gint64 drag_recheck_until = 0;

    // Without a compositor: whether the window is cut to nothing (its page draws nothing there),
    // whether it lets the pointer through (set_ignore_pointer), and the input-only window that
    // takes the pointer for it meanwhile, or a drag over all of a cut window that takes files
    // (gtk_pointer_cover.cpp), with whether it is mapped.
    bool cut_to_nothing = false;
    bool ignores_pointer = false;
    GdkWindow* cover = nullptr;
    bool covering = false;

    // A window only as large as what its page draws (GtkShellOptions::fit_to_drawn,
    // gtk_fitted_window.cpp): the holder that lays its view out where the whole window would show
    // it, where the whole window's top-left corner was last asked to be (logical root
    // coordinates), and the part of the whole window the window is now (logical points).
    struct Fit {
        GtkWidget* holder = nullptr;
        std::optional<std::pair<int, int>> at;
        GdkRectangle part{};
    } fit;

    // The compact bar the window draws itself while its page rests (gtk_compact_bar.cpp).
    struct Bar {
        std::unique_ptr<BarPainter> painter;  // made at the first hand-over
        bool drawing = false;                 // the window draws the bar
        unsigned turn = 0;                    // the page's last hand-over or take-back
        bool taken = false;                   // the page took the bar back: its shape follows the page's
        bool page_drew = false;               // the page has drawn; the bar goes once its view paints
        gint64 page_drew_us = 0;              // when it did
        bool wait_logged = false;             // the log heard of a view that long painted nothing
        bool probing = false;                 // the window looks at what the view paints
        bool other_logged = false;            // the log heard of the view painting another island
        guint page_silent = 0;                // the page was shown and has yet to say it drew
        guint timer = 0;                      // the next frame's timer
        gint64 last_step_us = 0;
        double pointer_x = -1e4, pointer_y = -1e4;  // page points, as last seen
        CompactBar layout;
        BarShape shape;                        // the black shape as it moves to the layout's
        GdkRectangle painted{};                // where the window holds the bar's paints
        BarMotion motion = BarMotion::lively;  // how the pets moved at the last frame
    } bar;
};

// A transparent window without a frame of its own: the desktop shows through wherever its page
// draws nothing (the island, the pet, the agent's overlay).
inline bool floats_over_desktop(const WindowSpec& spec) {
    return spec.transparent && !spec.decorated;
}

// What other threads may read about a window, kept current from the main thread.
struct NativeInfo {
    unsigned long xid = 0;
    int scale = 1;
    int x = 0, y = 0;           // logical root coordinates of the window's origin
    int width = 0, height = 0;  // logical size
    bool configured = false;
    bool layered = false;  // a layer surface (Win::layered)
    bool fitted = false;   // only as large as what is drawn (GtkShellOptions::fit_to_drawn)
};

// The view's pixels, `scale` pixels a point, as a fresh picture (gtk_cut_wait.cpp); the caller
// destroys it.
cairo_surface_t* view_pixels(GtkWidget* view, int width, int height, int scale);
// Whether a picture of the view draws every point of the outline (the view's points), looked at
// along its rows alone.
bool draws(cairo_surface_t* pixels, int scale, const std::vector<Frame>& outline);

// Holds a fixed-size window at its size (equal minimum and maximum hints).
void fix_size(GtkWindow* window, int width, int height);
// What is drawn now as a region of the whole window's points; none when the page reports nothing
// (the whole window counts). The caller destroys it.
cairo_region_t* drawn_now(const Win& w);

class GtkShell::Impl {
public:
    GtkShellOptions options;
    std::thread::id main_id = std::this_thread::get_id();
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    std::mutex mutex;  // guards handler, assets, natives, drop receivers and the layer pointer
    InvokeHandler handler;
    AssetServer assets = builtin_pages();
    std::map<std::string, NativeInfo, std::less<>> natives;
    // The pointer as the layer surfaces hear it. A Wayland compositor tells no client where the
    // pointer is on the desktop (sway's IPC does not either), and XWayland knows it only over X
    // windows: over the program's own layer surfaces their events tell it, and while the primary
    // button pressed on one is held, that surface hears every move wherever it goes (a drag).
    struct LayerPointer {
        double x = 0, y = 0;  // logical points of the desktop
        int scale = 1;
        bool inside = false;  // over one of the layer surfaces
        bool held = false;    // the primary button, pressed on one of them, still down
        // The X server's pointer when it was last read while the layer surfaces had a newer one:
        // while it still says the same, the pointer went on over other Wayland windows, where
        // nobody tells where it is, and the layer surfaces' last place is the best known.
        std::optional<std::pair<int, int>> x_then;
    } layer_pointer;
    std::map<std::string, DropReceiver, std::less<>> drop_receivers;

    std::map<std::string, std::unique_ptr<Win>, std::less<>> wins;  // main thread only
    GObjectPtr<WebKitWebContext> context;

    std::mutex x_mutex;  // guards the pointer connection
    // The X server offers no GLX, so GTK has no GL and WebKit paints the pages directly: each
    // update is laid over what the view showed before (see gtk_web_view.cpp), and a pixel that
    // turns transparent keeps its old colour. A window that floats over the desktop is then cut to
    // what its page draws even where a compositor runs, or a card that shrinks would leave its
    // outlines on the screen.
    bool paints_directly = false;
    // A drag between windows is under way on the display (gtk_pointer_cover.cpp): from its source's
    // taking of the drag's selection until the pointer's buttons are all up or the selection goes.
    // While one is, the drag's release is looked for now and then (drag_check).
    bool drag_under_way = false;
    guint drag_check = 0;
    int fixes_event_base = -1;  // the XFixes extension's first event; -1: drags are not followed
    ::Display* xdpy = nullptr;
    ::Window xroot = 0;
    // Wakes the pet's pointer follower when the pointer moves; none without the input extension.
    std::unique_ptr<x11::PointerActivity> pointer_activity;
    // The compositor's layer surfaces, where it offers them (WindowSpec::desktop_layer).
    std::unique_ptr<LayerShell> layers;

    GtkShell* shell = nullptr;

    // Calls from other threads waiting for the main loop. When the loop ends they are released
    // unanswered, so no thread waits for a loop that will not run again.
    std::mutex sync_mutex;
    bool loop_ended = false;
    std::set<std::shared_ptr<std::promise<bool>>> waiting;

    ~Impl();

    // --- the shell (gtk_shell.cpp)
    // Runs `fn` on the main loop and waits for it; false, without running it, once the loop ended.
    bool run_on_main(const std::function<void()>& fn);
    // Main thread, once the loop has returned.
    void end_loop();
    Win* find(std::string_view label);
    // Runs `fn(win)` on the main loop when the window exists then.
    void on_main(std::string_view label, std::function<void(Win&)> fn);

    // --- the web view side (gtk_web_view.cpp)
    // The web context every view shares, serving pimu:// from the asset server.
    void make_web_context();
    // The window's web view with the page bridge, its navigation policy and (when the window takes
    // them) dropped files, put into the window and shown.
    void make_web_view(Win& w);
    // Moves the web view from its off-screen window into the window itself, once it is shown.
    static void bring_view_home(Win& w);
    // Delivers an event to the window's page.
    void dispatch(Win& w, std::string_view event, const std::string& payload_json);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    // The window's page loaded again in a new web process after its own ended unasked, unless that
    // keeps happening.
    void restart_page(Win& w);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_page_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data);
    static void on_first_frame(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);

    // --- dropped files (gtk_drops.cpp)
    // Files dragged over a window that takes them reach its page as "pimu:drag-enter", "-over",
    // "-drop" and "-leave" events (web/README.md).
    void accept_drops(Win& w);
    void send_drag(Win& w, std::string_view type, const json::Json& payload);
    static json::Json position(Win& w, int x, int y);
    static void cancel_leave(Win& w);
    static gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                   gpointer data);
    static void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data);
    static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
    static void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                                      GtkSelectionData* selection, guint, guint time, gpointer data);
    // Tells drag sources that the shape of the root's child `xid` may have changed (its size did).
    static void announce_shape(GdkDisplay* display, ::Window xid);
    // Makes the source of a drag under way look again for the window under the pointer when the
    // window it finds there grew from `before` to `after` (root coordinates) under the pointer.
    static void show_growth_to_drag(Win& w, GdkDisplay* display, GdkRectangle before, GdkRectangle after);
    static gboolean on_drag_recheck(gpointer data);
    static bool page_takes_drag_at(Win& w, ::Display* dpy, GdkPoint at);
    // Drag sources are told each time the window's top level changes size.
    static gboolean on_drop_window_mapped(GtkWidget* widget, GdkEvent*, gpointer data);
    static GdkFilterReturn on_top_level_event(GdkXEvent* xevent, GdkEvent*, gpointer data);

    // --- the windows side (gtk_windows.cpp)
    // The top-level window of a spec, not yet realised.
    void make_window(Win& w);
    // Follows the window's events, realises it and records what other threads may read of it.
    void watch_window(Win& w);
    std::optional<NativeInfo> native(std::string_view label);
    void update_native(Win& w);
    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data);
    static gboolean on_destroyed_outside(GtkWidget* widget, GdkEvent*, gpointer data);
    static void on_realize(GtkWidget*, gpointer data);
    // Widens a repaint of part of a floating window's view to the whole view (see gtk_windows.cpp).
    static void on_window_invalidated(GdkWindow* gdk, cairo_region_t* region);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
    // Keeps layer_pointer current from a layer surface's pointer events; never takes the event.
    static gboolean on_layer_pointer(GtkWidget* view, GdkEvent* event, gpointer data);
    static gboolean on_pointer_crossing(GtkWidget* widget, GdkEventCrossing* event, gpointer data);
    static void on_layer_unmapped(GtkWidget*, gpointer data);
    // The compositor took a place sent by place_layer: later pointer events are measured from it.
    static gboolean on_layer_place_taken(GtkWidget*, GdkEventProperty* event, gpointer data);
    void take_layer_place(Win& w, std::pair<int, int> place);
    static void on_show(GtkWidget*, gpointer data);
    static gboolean on_map(GtkWidget*, GdkEvent*, gpointer data);
    // Gives the window manager's frame around the window the window's pointer area, or the input
    // shape of a window that floats over the desktop: a frame that catches what the window lets
    // through would keep it from the windows below, and one that lets through what the window
    // takes would keep it from the window.
    static void shape_frame(Win& w);
    static void cut_frame(Win& w, std::vector<XRectangle>& rows);
    // Calls `apply` with the window manager's frame around the window and the window's place in it,
    // when the window is mapped in one.
    static void in_frame(Win& w, const std::function<void(::Display*, ::Window, int, int)>& apply);
    static void shape_input(Win& w);
    // Where the window still takes the pointer while it lets it through, in its points; the caller
    // destroys it.
    static cairo_region_t* pointer_reach_region(const Win& w);
    // The window's ancestor that is a child of the root window: the window manager's frame, or
    // the window itself when it has none. Errors are the caller's to trap.
    static ::Window top_level(::Display* dpy, ::Window xid);
    static void on_scale_changed(GObject*, GParamSpec*, gpointer data);
    static gboolean on_draw_clear(GtkWidget*, cairo_t* cr, gpointer);
    // Without a compositor a window that floats over the desktop is cut to where its page draws
    // (WindowSpec::drawn_area); with one it is whole. A compositor that starts or stops is followed.
    static void cut_to_drawn(Win& w);
    // Where the compositor draws a newly shown layer surface under the others, they are sent below
    // it: a window shown comes above those already there, as on other desktops (the agent's overlay
    // over the open island).
    void send_others_below(const Win& shown);
    // Whether a figure's window is still to be cut to nothing, its page's outline reported but its
    // view yet to paint anything; while it is, the view is looked at every frame until it paints.
    static bool awaits_first_paint(Win& w);
    static gboolean on_first_paint_check(gpointer data);
    static void stop_first_paint_check(Win& w);
    // Whether the window must be cut to where its page draws: no compositor shows its transparent
    // pixels, or its page is painted directly.
    static bool cut_needed(Win& w);
    static void on_composited_changed(GdkScreen* screen, gpointer data);
    // A layer surface's input region: where its page draws (or its pointer area, when given).
    static void take_pointer_where_drawn(Win& w);
    // Places a layer surface's top-left corner (logical points of the desktop).
    void place_layer(Win& w, int x, int y);

    // --- a new cut, taken once its view paints it (gtk_cut_wait.cpp)
    // Keeps the reported outline waiting for the view to paint it, when the window is shown cut to
    // an earlier one; false: the outline is to be taken now.
    static bool hold_outline(Win& w, std::vector<Frame>& rows);
    // Keeps the island's reported area waiting, where it leaves out some of the area the window is
    // cut to, until the view paints nothing there any more; false: the area is to be taken now.
    static bool hold_area(Win& w, const DrawnArea& area);
    // Cuts the window to the outline (fitting it first) and forgets the ones waiting.
    static void take_outline(Win& w, std::vector<Frame> rows);
    // Cuts the window to the page's drawn area (fitting it first).
    static void take_area(Win& w, const DrawnArea& area);
    static void take_cut(Win& w, WaitingCut cut);
    static void take_newest_cut(Win& w);
    // The newest area waiting becomes the page's drawn area, the window's cut left as it is (the
    // window's bar takes the cut over); the wait ends.
    static void settle_area_wait(Win& w);
    static void drop_cut_wait(Win& w);
    static void wait_for_paint(Win& w, WaitingCut cut);
    static void take_painted_cut(Win& w, bool frame);
    // Connected after the view's own draw: takes the newest waiting cut the view now paints.
    static gboolean on_view_drawn(GtkWidget* view, cairo_t*, gpointer data);
    static gboolean on_cut_wait_over(gpointer data);

    // --- the pointer over a window cut to nothing (gtk_pointer_cover.cpp)
    // Lays the input-only cover over the window while it is cut to nothing and takes the pointer,
    // or while a drag is under way over a cut window that takes files, following its place and
    // size; takes it away otherwise.
    static void cover_cut_window(Win& w);
    // Stacks the shown cover right above the window it covers (or that window's frame).
    static void stack_cover_on(Win& w);
    static void end_cover(Win& w);
    static void on_unmap(GtkWidget*, gpointer data);
    static GdkFilterReturn on_cover_event(GdkXEvent* xevent, GdkEvent*, gpointer data);
    // Follows the drags between windows on GDK's display (drag_under_way), from start-up to
    // stop_watching_drags.
    void watch_drags();
    void stop_watching_drags();
    void set_drag_under_way(bool under_way, std::string_view why);
    static GdkFilterReturn on_selection_event(GdkXEvent* xevent, GdkEvent*, gpointer data);
    static gboolean on_drag_check(gpointer data);

    // --- a window only as large as what its page draws (gtk_fitted_window.cpp)
    // Puts the holder of the view into a window that fits what it draws.
    static void make_fit_holder(Win& w);
    // Where the view goes: the holder, or the window itself; and putting it there.
    static GtkWidget* view_home(Win& w);
    static void put_view(Win& w, GtkWidget* view);
    static gboolean on_fit_child_position(GtkOverlay*, GtkWidget*, GdkRectangle* allocation, gpointer data);
    // Sizes the window to what is drawn now (with a little room, so that a figure that moves a
    // point does not resize it each frame) and places it over that part of the whole window.
    static void fit_to_drawn(Win& w);
    // Places the window over its part of the whole window at `fit.at`; `refitted`: the part changed.
    static void place_fitted(Win& w, bool refitted);
    // Puts back a window that went elsewhere once all its moves were done.
    static void keep_fitted_place(Win& w, const GdkEventConfigure& event);
    // The whole window's size (logical points).
    static std::pair<int, int> whole_size(const Win& w);

    // --- the compact bar (gtk_compact_bar.cpp)
    // Draws the bar under the page and forwards the pointer to the page while its view is hidden.
    static void watch_bar(Win& w);
    static gboolean on_bar_draw(GtkWidget* widget, cairo_t* cr, gpointer data);
    static gboolean on_bar_frame(gpointer data);
    static gboolean on_bar_press(GtkWidget*, GdkEventButton* event, gpointer data);
    static gboolean on_bar_enter(GtkWidget*, GdkEventCrossing* event, gpointer data);
    static gboolean on_bar_drag(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
    static gboolean on_bar_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data);
    // The page's x offset in the window: the page is laid out centred.
    static double page_left(Win& w);
    // Where the bar draws now in the window, inside it (whole pixels, with its anti-aliased edge).
    static GdkRectangle bar_in_window(Win& w);
    static void schedule_bar_frame(Win& w, BarMotion motion);
    static void place_bar_shape(Win& w);
    static void repaint_bar(Win& w);
    static void stop_bar(Win& w);
    // Whether the page's view paints anything now (the figure's window waits for it too).
    static bool view_paints(Win& w);
    // Whether the page's view paints the island where the window's bar has its shape now.
    static bool view_paints_bar_shape(Win& w);
    static gboolean on_view_under_bar(GtkWidget* view, cairo_t* cr, gpointer data);
    static bool give_way_to_page(Win& w);
    // The page, having taken the bar back, reports the island of a frame it has drawn.
    static void follow_page_shape(Win& w, const DrawnArea& area);
    static gboolean on_page_silent(gpointer data);
    static void stop_page_silent(Win& w);
};

}  // namespace pimu::platform::gtk
