// The page side of the bridge, injected at document start into every page of every window. See
// gtk_shell.hpp for the interface it offers. It never builds script from data: commands, events and
// payloads travel as values.
#pragma once

namespace pimu::platform::gtk {

// Installs the frozen window.__PIMU__ once per document, and not at all where the shell has no
// `pimu` handler. invoke() posts JSON text and unwraps the answer: "[0,5]" gives 5, "[1,\"QUI=\"]"
// an ArrayBuffer holding the bytes 65 and 66. _dispatch() walks a copy of the event's listeners,
// so a handler may add or remove listeners meanwhile, and catches each handler's exception so the
// others still run. It counts events nobody listens to as well. deferListening() has to run before
// the load event, which otherwise announces readiness; the announcement is posted at most once.
inline constexpr const char* page_bridge_script = R"js((() => {
  if (window.__PIMU__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pimu;
  if (!handler) return;
  // Messages and answers travel as JSON text, so that nothing is lost or reordered on the way.
  const post = (message) => {
    try {
      return handler.postMessage(JSON.stringify(message));
    } catch (e) {
      return Promise.reject(e);
    }
  };
  const bytes = (base64) => {
    const raw = atob(base64);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out.buffer;
  };
  // An answer is "[0,<value>]" for a JSON value or "[1,\"<base64>\"]" for raw bytes.
  const unwrap = (answer) => {
    let parsed;
    try {
      parsed = JSON.parse(answer);
    } catch (_) {
      throw "the answer is not valid JSON";
    }
    return parsed[0] === 1 ? bytes(parsed[1]) : parsed[1];
  };
  const text = (e) => (e && typeof e === "object" && "message" in e ? String(e.message) : String(e));
  const listeners = new Map();
  let nextId = 1;
  let received = 0;
  let deferred = false;
  let announced = false;
  const ready = window.webkit.messageHandlers.pimuReady;
  const announce = () => {
    if (announced || !ready) return;
    announced = true;
    ready.postMessage("");
  };
  const api = {
    invoke(cmd, args) {
      return post({ cmd: String(cmd), args: args === undefined ? {} : args }).then(unwrap, (e) => {
        throw text(e);
      });
    },
    listen(event, handler) {
      const id = nextId++;
      let byId = listeners.get(event);
      if (!byId) listeners.set(event, (byId = new Map()));
      byId.set(id, handler);
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      const byId = listeners.get(event);
      if (byId) byId.delete(id);
    },
    emitTo(label, event, payload) {
      return post({ emit: String(label), event: String(event), payload: payload === undefined ? null : payload })
        .then(() => undefined)
        .catch((e) => {
          throw text(e);
        });
    },
    // The four drag events as one stream of records {type, paths?, position?}.
    onDragDrop(handler) {
      const types = ["enter", "over", "drop", "leave"];
      return Promise.all(types.map((type) => api.listen("pimu:drag-" + type, (e) => handler({ ...(e.payload || {}), type })))).then(
        (ids) => () => ids.forEach((id, i) => api.unlisten("pimu:drag-" + types[i], id)),
      );
    },
    // How many events the shell has delivered to this document.
    received: () => received,
    // A page that sets its listeners only after its first answers (its settings, say) calls
    // deferListening() while its scripts first run and listening() once they are set; the
    // window's events wait for it until then, not merely until the load event.
    deferListening() {
      deferred = true;
    },
    listening() {
      announce();
    },
    _dispatch(event, payload) {
      received += 1;
      const byId = listeners.get(event);
      if (!byId) return;
      for (const [id, handler] of [...byId]) {
        try {
          handler({ event, id, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, "__PIMU__", { value: Object.freeze(api), writable: false, configurable: false });
  // The shell holds the window's events until the page's own scripts have run and could listen:
  // once the page has loaded, or later when the page asked to say so itself. The events it then
  // sends run only after the load event's other handlers, which may listen too.
  window.addEventListener(
    "load",
    () => {
      if (!deferred) announce();
    },
    { once: true },
  );
})();
)js";

// Called with the arguments `event` (text) and `payload` (the payload's JSON text).
inline constexpr const char* page_dispatch_call =
    "if (window.__PIMU__) window.__PIMU__._dispatch(event, JSON.parse(payload));";

}  // namespace pimu::platform::gtk
