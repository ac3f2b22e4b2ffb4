// The island's integration records: the pollers' "integration" updates and whether each pill is set
// up. A record is {data, error, loaded, configured}; an update with an event lights its pill up
// for a minute ("finished" or "error"), badges it when it is not in front and plays its sound.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { availablePills, store } from "../shortcuts.js";

export const Timing = {
  // An event-lit pill goes back to idle this long after its event.
  eventPillMs: 60_000,
};

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function recordOf(id) {
  return store.integrations.get(id) ?? null;
}

export class IntegrationRecords {
  constructor(controller) {
    this.controller = controller;
    this.timers = new Map(); // pill id → the timer that returns it to idle
  }

  // One "integration" update. Ignored while paused.
  onUpdate(update) {
    if (store.paused || !isRecord(update) || typeof update.id !== "string") return;
    const id = update.id;
    const before = recordOf(id);
    const error = typeof update.error === "string" ? update.error : null;
    const data = isRecord(update.data) ? update.data : {};
    store.integrations.set(id, {
      data: error === null ? data : (before?.data ?? {}),
      error,
      loaded: error === null ? true : (before?.loaded ?? false),
      configured: before ? before.configured : true,
    });
    const event = isRecord(update.event) ? update.event : null;
    const pill = event ? store.task(id) : null;
    if (pill) this.light(pill, event);
    store.notify();
  }

  // "github-alerts": the strongest alert of the list decides the badge and the sound; the GitHub
  // pill is badged only when it is not in front. Ignored while paused.
  onGithubAlerts(alerts) {
    if (store.paused || !Array.isArray(alerts)) return;
    const kinds = alerts.filter(isRecord).map((a) => a.kind);
    let outcome = null;
    if (kinds.includes("ciFailed") || kinds.includes("mainFailed")) outcome = { badge: "error", sound: "error" };
    else if (kinds.includes("reviewRequested")) outcome = { badge: "finished", sound: "question" };
    else if (kinds.includes("ciPassed")) outcome = { badge: "finished", sound: "finish" };
    const pill = outcome ? store.task("integration_github") : null;
    if (!pill) return;
    if (store.focusTask?.id !== pill.id) pill.pillBadge = outcome.badge;
    soundPlayer.play(outcome.sound);
    store.notify();
  }

  light(pill, event) {
    const success = event.success === true;
    const label = String(event.label ?? "");
    pill.state = success ? "finished" : "error";
    pill.steps = typeof event.detail === "string" ? [label, event.detail] : [label];
    pill.stepIndex = pill.steps.length - 1;
    if (store.focusTask?.id !== pill.id) pill.pillBadge = success ? "finished" : "error";
    soundPlayer.play(success ? "finish" : "error");
    if (store.mode === "hidden") this.controller.reveal();
    clearTimeout(this.timers.get(pill.id));
    this.timers.set(
      pill.id,
      setTimeout(() => {
        this.timers.delete(pill.id);
        const now = store.task(pill.id);
        if (!now || (now.state !== "finished" && now.state !== "error")) return;
        now.state = "idle";
        now.steps = [];
        now.stepIndex = 0;
        now.pillBadge = null;
        store.notify();
      }, Timing.eventPillMs),
    );
  }

  // Whether each available pill is set up: keys asked of the back end, hooks from the hook status,
  // servers from the settings; a pill without setup always is. The rest of each record is kept.
  async refreshConfigured() {
    const settings = store.settings;
    const hooks = await bridge.agentHooksStatus();
    const status = isRecord(hooks) ? hooks : {};
    const entries = availablePills(store.os);
    const answers = await Promise.all(
      entries.map(async (entry) => {
        const connect = entry.connect;
        if (connect.kind === "key") return (await bridge.secretPresent(connect.secret)) === true;
        if (connect.kind === "hooks") {
          if (Object.hasOwn(status, entry.id)) return Boolean(status[entry.id]);
          return entry.id === "integration_claude" ? Boolean(settings.hooksInstalled) : false;
        }
        if (connect.kind === "server") return String(settings[connect.field] ?? "").trim() !== "";
        return true;
      }),
    );
    const configured = new Map(Object.entries(status).map(([id, on]) => [id, Boolean(on)]));
    entries.forEach((entry, i) => configured.set(entry.id, answers[i]));
    for (const [id, on] of configured) {
      const record = recordOf(id) ?? { data: {}, error: null, loaded: false, configured: false };
      store.integrations.set(id, { ...record, configured: on });
    }
    store.notify();
  }
}
