// The assistant's own pill (`ai_pimu`) mirrors what the chat and the voice capsule are doing; a
// finished or failed answer shows for a moment and then the pill rests again.
import { store } from "./deps.js";

export const Timing = {
  restMs: 2600,
};

export const PILL_ID = "ai_pimu";

export class AssistantPill {
  constructor({ later = (fn, ms) => setTimeout(fn, ms), cancel = (id) => clearTimeout(id) } = {}) {
    this.later = later;
    this.cancel = cancel;
    this.timer = null;
  }

  // Every new state cancels a pending return to idle.
  set(state) {
    if (this.timer !== null) this.cancel(this.timer);
    this.timer = null;
    store.updateTask(PILL_ID, state);
    if (state !== "finished" && state !== "error") return;
    this.timer = this.later(() => {
      this.timer = null;
      store.updateTask(PILL_ID, "idle");
    }, Timing.restMs);
  }
}
