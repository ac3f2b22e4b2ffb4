// Reports a page's first frame after its window is shown, for tests and benchmarks: injected at
// document start into every page of a shell made with report_first_frames. The shell calls
// page_frame_call when it shows the window; once the page is visible the script waits for two
// animation frames (the first is the frame being drawn, the second comes once it has been) and
// posts whether the page had said it was ready (body data-ready).
#pragma once

namespace pimu::platform::gtk {

inline constexpr const char* page_frame_handler = "pimuFrame";

inline constexpr const char* page_frame_script = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pimuFrame;
  if (!handler) return;
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() => {
    handler.postMessage(document.body !== null && document.body.dataset.ready === "true");
  }));
  window.__PIMU_SHOWN__ = () => {
    if (document.visibilityState === "visible") return report();
    const visible = () => {
      if (document.visibilityState !== "visible") return;
      document.removeEventListener("visibilitychange", visible);
      report();
    };
    document.addEventListener("visibilitychange", visible);
  };
})();)js";

// What the shell runs in the page when it shows the window; nothing before the page has loaded.
inline constexpr const char* page_frame_call = "window.__PIMU_SHOWN__ && window.__PIMU_SHOWN__()";

}  // namespace pimu::platform::gtk
