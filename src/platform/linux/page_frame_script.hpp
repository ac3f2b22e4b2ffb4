// Reports a page's first frame after its window is shown, for tests and benchmarks: injected at
// document start into every page of a shell made with report_first_frames. When the page becomes
// visible it waits for two animation frames (the first is the frame being drawn, the second
// comes once it has been) and posts whether the page had said it was ready (body data-ready).
#pragma once

namespace pimu::platform::gtk {

inline constexpr const char* page_frame_handler = "pimuFrame";

inline constexpr const char* page_frame_script = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pimuFrame;
  if (!handler) return;
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      handler.postMessage(document.body !== null && document.body.dataset.ready === "true");
    }));
  });
})();)js";

}  // namespace pimu::platform::gtk
