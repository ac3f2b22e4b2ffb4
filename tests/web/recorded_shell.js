// A recorded desktop shell for the browser tests. It is injected before any page script runs and
// offers the same page-side interface as the real shell's glue (web/README.md):
//
//   __PIMU__.invoke(command, args) / listen(event, cb) / unlisten(event, id) / emitTo(label, event, payload)
//   / deferListening() / listening()
//
// It records every call in __shellRecord and answers from a plan the test sets:
//   __shellRecord.answers[command] = {ok: value} | {fail: text} | {bytes: [..]} | {byArg: key, plans: {value: plan}}
//     (byArg: the plan for the value of argument `key`; a value without a plan answers null)
//   __shellRecord.answers[command] = {hold: true}   (the call waits until the test settles it:
//     __shellRecord.settle(command, {ok: value} | {fail: text}) answers the oldest waiting call)
//   __shellRecord.failAll = text        (every command without its own answer fails with text + name)
// The test fires events with __shellRecord.fire(event, payload). As in the real shell, events fired
// before the page listens wait (in __shellRecord.waiting) and come in order once it does: at its load
// event, or when it calls listening() after deferListening(). Emits are also handed to the
// Node side through the binding __shellEmit when the test exposes it (page-to-page routing).
(() => {
  const record = {
    calls: [],
    listens: [],
    unlistens: [],
    emits: [],
    answers: {},
    failAll: null,
    failEmits: null,
    listeners: new Map(), // id -> {event, cb}
    held: [], // {command, resolve, reject} of the calls that wait for the test
    settle(command, plan) {
      const at = this.held.findIndex((h) => h.command === command);
      if (at < 0) return false;
      const [call] = this.held.splice(at, 1);
      if ("fail" in plan) call.reject(plan.fail);
      else call.resolve(copy(plan.ok));
      return true;
    },
    nextId: 1,
    deferred: false,
    ready: false,
    waiting: [], // [event, payload] fired before the page listened
    release() {
      if (this.ready) return;
      this.ready = true;
      for (const [event, payload] of this.waiting.splice(0)) this.fire(event, payload);
    },
    fire(event, payload) {
      if (!this.ready) {
        this.waiting.push([event, payload]);
        return 0;
      }
      let n = 0;
      for (const [id, l] of [...this.listeners]) {
        if (l.event !== event) continue;
        l.cb({ event, id, payload });
        n++;
      }
      return n;
    },
  };
  Object.defineProperty(window, "__shellRecord", { value: record });
  window.addEventListener(
    "load",
    () => {
      if (!record.deferred) record.release();
    },
    { once: true },
  );

  // Copies through a structured clone, as the real shell's message passing does: the page never
  // shares objects with the shell.
  const copy = (value) => (value === undefined ? undefined : structuredClone(value));

  const shell = {
    invoke(command, args) {
      record.calls.push({ command, args: copy(args), keys: Object.keys(args) });
      let plan = record.answers[command];
      if (plan && "byArg" in plan) plan = plan.plans[args[plan.byArg]];
      if (plan && plan.hold) return new Promise((resolve, reject) => record.held.push({ command, resolve, reject }));
      if (plan && "ok" in plan) return Promise.resolve(copy(plan.ok));
      if (plan && "bytes" in plan) return Promise.resolve(new Uint8Array(plan.bytes).buffer);
      if (plan && "fail" in plan) return Promise.reject(plan.fail);
      if (record.failAll !== null) return Promise.reject(record.failAll + " " + command);
      return Promise.resolve(null);
    },
    listen(event, cb) {
      const id = record.nextId++;
      record.listens.push({ event, id });
      record.listeners.set(id, { event, cb });
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      record.unlistens.push({ event, id });
      record.listeners.delete(id);
    },
    deferListening() {
      record.deferred = true;
    },
    // The real shell's events come back through the message loop, never inside this call.
    listening() {
      queueMicrotask(() => record.release());
    },
    emitTo(label, event, payload) {
      record.emits.push({ label, event, payload: copy(payload) });
      if (record.failEmits !== null) return Promise.reject(record.failEmits);
      if (typeof window.__shellEmit === "function") return window.__shellEmit(label, event, copy(payload));
      return Promise.resolve();
    },
  };
  Object.defineProperty(window, "__PIMU__", { value: Object.freeze(shell) });
})();
