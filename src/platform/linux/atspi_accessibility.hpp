// Other applications' accessibility trees over AT-SPI (libatspi): the application whose window is
// active, its elements with their roles mapped onto the agent's role names, their names, values,
// frames on the screen and press actions. libatspi is not thread-safe: every call of this
// reader and of its elements runs under one lock, with libatspi's events dispatched on a main
// context of its own (never the GTK loop's) at the start of each reading. Its first use turns on the
// desktop's accessibility support (the accessibility bus's IsEnabled), as a screen reader does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/accessibility.hpp"

namespace pimu::platform::atspi {

// Where the elements' frames are: on the screen (X11), or relative to their window (Wayland, where
// a program is never told where its window is).
enum class Frames { OnScreen, WindowRelative };

[[nodiscard]] std::shared_ptr<Accessibility> make_accessibility(Frames frames = Frames::OnScreen);

// Whether the window with the keyboard focus hears keys: `press` sends a key that changes nothing,
// again every so often, until the window's toolkit reports one it received to the accessibility
// registry, as toolkits report their keys to screen readers. False when none was heard within
// `limit` (no window has taken up the keyboard yet, or the focused one reports no keys) or when
// `press` fails.
[[nodiscard]] bool key_heard(const std::function<bool()>& press, std::chrono::milliseconds limit);

}  // namespace pimu::platform::atspi
