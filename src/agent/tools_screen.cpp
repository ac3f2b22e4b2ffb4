/*
 * Routes a tool name to its action on the screen. run_screen_tool picks a group (reading and
 * clicking, keyboard and wheel, capture, or window placement), and the group fetches what it needs
 * from the application's state, answering with a failure text when that is absent. An overlay
 * session, where there is one, is told where clicks, typing and window moves happen, through the
 * callbacks built by pointing. Both captures ask that same session to hide first and to show again
 * afterwards.
 */
#include "agent/tools_screen.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/dispatcher.hpp"
#include "agent/executor.hpp"
#include "agent/overlay.hpp"
#include "agent/screen_image.hpp"
#include "agent/screen_reader.hpp"
#include "agent/screenshots.hpp"
#include "agent/tools_input.hpp"
#include "agent/window_layout.hpp"
#include "core/app_handle.hpp"
#include "core/settings.hpp"
#include "platform/desktop_layer.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shell.hpp"
#include "platform/wayland_desktop.hpp"
#include "platform/window_placer.hpp"

namespace pimu::agent {

namespace {

constexpr std::string_view kNoReading = "Reading the screen isn't available on this system.";
constexpr std::string_view kNoInput = "Typing, keys and scrolling aren't available on this system.";
constexpr std::string_view kNoCapture = "Screen capture isn't available on this system.";
constexpr std::string_view kNoPlacing = "Moving windows isn't available on this system.";

// A Wayland desktop that gives other programs no way to move windows is named, so the answer
// is not mistaken for a passing failure.
std::string no_placing() {
    auto desktop = platform::wayland_desktop();
    if (!desktop)
        return std::string(kNoPlacing);
    std::string name(platform::desktop_name(*desktop));
    // The value for an unrecognised desktop gets a phrase that can begin the sentence below in
    // place of a name.
    if (*desktop == platform::WaylandDesktop::other)
        name = "This Wayland desktop";
    return fmt::format("{} gives other programs no way to move or resize windows, so Pimu can't arrange them here.",
                       name);
}

ToolResult unavailable(std::string_view text) {
    return ToolResult::fail(std::string(text));
}

// Without an overlay session both callbacks are empty, so whoever receives them must test them
// before calling, as type_text and window_layout do. The lambdas hold their own copy of session,
// since they are called after this function has returned.
ax::Pointing pointing(const App& app) {
    auto session = app.state<overlay::Session>();
    if (!session)
        return {};
    return {
        [session](std::string_view label, const platform::Rect& frame) { session->point_at(label, frame); },
        [session] { session->clicking(); },
    };
}

void hide_for_capture(const App& app, bool hide) {
    if (auto session = app.state<overlay::Session>())
        session->hide_for_capture(hide);
}

ToolResult reading_tool(const App& app, std::string_view name, const Json& args) {
    auto access = app.state<platform::Accessibility>();
    auto reader = app.state<ax::ScreenReader>();
    if (!access || !reader)
        return unavailable(kNoReading);
    if (name == "read_screen")
        return reader->read_screen(*access);
    auto input = app.state<platform::Input>();
    // Input is optional for a click, unlike the two states checked above: a null pointer is passed
    // on, and click_on has to cope with it.
    return reader->click_on(*access, input.get(), json_str_arg(args, "target"), pointing(app));
}

// Where the island is a layer surface, the compositor keeps the keyboard on it while its chat
// shows, whichever window is in front: the agent's keys, meant for the app in front, would land
// in Pimu's own chat. The island gives the keyboard back before they go out.
void keys_to_the_window_in_front(const App& app) {
    // The cast gives null when the shell has no window object or one that is not a DesktopLayer,
    // and nothing is released then.
    if (auto* layer = dynamic_cast<platform::DesktopLayer*>(app.shell().windows());
        layer && layer->on_desktop_layer("island"))
        layer->release_keyboard("island");
}

ToolResult input_tool(const App& app, std::string_view name, const Json& args) {
    auto input = app.state<platform::Input>();
    auto access = app.state<platform::Accessibility>();
    // Typing needs the keyboard, or else a text box that takes text through accessibility.
    if (!input && !(name == "type_text" && access))
        return unavailable(kNoInput);
    // Past the check above, input can be null only for type_text, which is why it is dereferenced
    // here and for press_keys. Scrolling returns before the keyboard is released, since that step
    // matters to keys alone.
    if (name == "scroll")
        return ax::scroll(*input, json_str_arg(args, "direction"), integer_arg(args, "amount", 3));
    keys_to_the_window_in_front(app);
    if (name == "press_keys")
        return mac::press_keys(*input, json_str_arg(args, "keys"));
    // Either pointer may be null here but not both; mac::type_text chooses between the keyboard
    // and the focused box's own editing.
    return mac::type_text(access.get(), input.get(), raw_str_arg(args, "text"), pointing(app));
}

ToolResult take_screenshot(const App& app, platform::ScreenCapture& capture, const Json& args) {
    hide_for_capture(app, true);
    std::optional<std::filesystem::path> home;
    // With HOME unset the optional stays empty, which keeps "no home" distinct from an empty path.
    if (const char* h = std::getenv("HOME"))
        home = std::filesystem::path(h);
    std::string setting = settings::load_settings().screenshotDir;
    std::string area = json_str_arg(args, "area"), folder = json_str_arg(args, "folder");
    // These five values are matched by position, and the first three are all strings, so swapping
    // two of them would still compile.
    auto answer = mac::take_screenshot(capture, {area, folder, setting, home, mac::screenshot_stamp()});
    // The answer is kept in a local so that the overlay comes back before returning, whether the
    // capture succeeded or failed.
    hide_for_capture(app, false);
    return answer;
}

ToolResult see_screen(const App& app, platform::ScreenCapture& capture) {
    hide_for_capture(app, true);
    auto image = mac::see_screen(capture);
    // The overlay is shown again before the result is examined, so the failure return below
    // doesn't leave it hidden.
    hide_for_capture(app, false);
    if (!image)
        return ToolResult::fail(image.error());
    // The tool's answer carries only text; the picture travels separately, through the
    // application's screen image.
    screen_image(app)->fill(std::move(*image));
    return ToolResult::ok("Here is the screen.");
}

}  // namespace

// Names are compared exactly. An empty optional means "not a screen tool", whereas a screen tool
// that can't run here still returns a failure, so the caller can tell the two apart.
std::optional<ToolResult> run_screen_tool(const App& app, std::string_view name, const Json& args) {
    if (name == "read_screen" || name == "click_on")
        return reading_tool(app, name, args);
    if (name == "scroll" || name == "type_text" || name == "press_keys")
        return input_tool(app, name, args);
    if (name == "take_screenshot" || name == "see_screen") {
        auto capture = app.state<platform::ScreenCapture>();
        if (!capture)
            return unavailable(kNoCapture);
        return name == "see_screen" ? see_screen(app, *capture) : take_screenshot(app, *capture, args);
    }
    if (name == "window_layout") {
        auto placer = app.state<platform::WindowPlacer>();
        if (!placer)
            return unavailable(no_placing());
        return ax::window_layout(*placer, json_str_arg(args, "layout"), pointing(app));
    }
    return std::nullopt;
}

}  // namespace pimu::agent
