/*
 * Builds the script that speeds up or slows down a page's timers and monotonic clock. At rate 4 a
 * 1000 ms timeout waits 250 ms, and a page started at 100 sees 1100 when the real clock says 350,
 * since only the time after the start is scaled.
 */
#include "platform/linux/page_clock_script.hpp"

#include <fmt/format.h>

namespace pimu::platform::gtk {

namespace {

// `RATE` is replaced by the rate as a JavaScript number.
constexpr std::string_view script_template = R"js((() => {
  const rate = RATE;
  const realNow = performance.now.bind(performance);
  const start = realNow();
  const scaled = (t) => start + (t - start) * rate;
  performance.now = () => scaled(realNow());
  const realSetTimeout = window.setTimeout.bind(window);
  const realSetInterval = window.setInterval.bind(window);
  const realFrame = window.requestAnimationFrame.bind(window);
  const shorter = (ms) => Math.max(0, Number(ms) || 0) / rate;
  window.setTimeout = (fn, ms, ...args) => realSetTimeout(fn, shorter(ms), ...args);
  window.setInterval = (fn, ms, ...args) => realSetInterval(fn, shorter(ms), ...args);
  window.requestAnimationFrame = (fn) => realFrame((t) => fn(scaled(t)));
})();)js";

}  // namespace

std::string page_clock_script(double rate) {
    std::string script(script_template);
    // Replaces the first "RATE" only, and the search is case-sensitive, so the `rate` variable
    // stays. The "{}" format writes the shortest text that reads back as the same double, with a
    // point whatever the locale, as JavaScript needs.
    script.replace(script.find("RATE"), 4, fmt::format("{}", rate));
    return script;
}

}  // namespace pimu::platform::gtk
