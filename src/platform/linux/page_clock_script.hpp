// A faster (or slower) clock for the pages, for tests and debugging: injected at document start,
// before any page script, into every page of a shell made with a page clock rate other than 1.
// Timers (setTimeout, setInterval) wait `rate` times less, and the monotonic clock the pages
// animate and measure by (performance.now, the animation-frame time) runs `rate` times as fast
// from the moment the page started. The wall clock (Date) and the clocks the pages do not time
// their behaviour by (event time stamps, CSS animations, the audio clock) keep real time.
#pragma once

#include <string>

namespace pimu::platform::gtk {

// The script for `rate`, a finite number above 0.
[[nodiscard]] std::string page_clock_script(double rate);

}  // namespace pimu::platform::gtk
