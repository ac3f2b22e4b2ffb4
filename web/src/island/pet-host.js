// The island as the pet's host: it decides through the flight controller when the pet flies out to
// the desktop and when it comes back, lets the user pull the pet off the island and carry it, keeps
// the pet window told what the island's pet looks like (a snapshot pushed only when it changed) and
// answers the pet window's requests. With the desktop mode "off" nothing here runs.
import { bridge, emitToWindow, onEvent } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { FlightController, PET_EVENTS, isAlertActive } from "../desktop-logic.js";
import { SeasonCache, danceState } from "../shortcuts.js";
import { effectiveState, spotifyPlaying, store } from "./deps.js";

export const PET_WINDOW = "pudlet";

export class PetHost {
  // `deps` replaces the page's bridge, events, sound, timers and animation frames (tests).
  constructor(island, deps = {}) {
    this.island = island;
    this.greeted = false;
    this.deps = {
      bridge,
      onEvent,
      emit: emitToWindow,
      sound: soundPlayer,
      later: (fn, ms) => setTimeout(fn, ms),
      frame: (fn) => requestAnimationFrame(fn),
      ...deps,
    };
    this.mode = "off";
    this.carrying = false;
    this.lastPushed = null;
    this.pendingCarry = null;
    this.carryFrame = false;
    this.seasons = new SeasonCache();
    const b = this.deps.bridge;
    this.flight = new FlightController({
      flyOut: async (anywhere) => (await b.desktopFlyOut(anywhere)) === true,
      // A failed flight home counts as done: the pet is the island's again.
      flyHome: async (forget) => {
        await b.desktopFlyHome(forget);
      },
      setAway: (on) => {
        store.pudletOnDesktop = on;
        store.notify();
      },
      emote: (emote, duration = 1.8) => this.deps.emit(PET_WINDOW, PET_EVENTS.emote, { emote, duration }),
      play: (name) => this.deps.sound.play(name),
      alertActive: () => isAlertActive(store),
      revealIsland: () => {
        if (store.mode === "hidden") island.reveal();
      },
      later: (fn, ms) => this.deps.later(fn, ms),
    });

    const parts = island.parts;
    const leaveGreeting = parts.onLeaveGreeting;
    parts.onLeaveGreeting = () => {
      leaveGreeting();
      this.greeted = true;
      this.launch();
    };
    parts.canLeaveIsland = () => this.supported();
    parts.flyOutOrHome = () => this.flyOutOrHome();
    parts.canDragOut = () => this.canPickUp();
    parts.pickUpPet = (press) => this.pickUp(press);
    parts.carryMove = (x, y) => this.carry(x, y);
    parts.carryEnd = (x, y) => this.carryEnd(x, y);
  }

  async start() {
    const info = await this.deps.bridge.desktopInfo();
    if (!info || typeof info.mode !== "string" || info.mode === "off") return;
    this.mode = info.mode;
    if (info.onDesktop === true) this.flight.enabled = true;
    const on = this.deps.onEvent;
    await Promise.all([
      on(PET_EVENTS.dropped, (p) => this.onDropped(p)),
      on(PET_EVENTS.home, () => this.flight.flyHome()),
      on(PET_EVENTS.wardrobe, () => this.island.wardrobeAnywhere()),
      on(PET_EVENTS.dizzy, () => this.island.handleDizzy()),
      on(PET_EVENTS.ready, () => {
        this.lastPushed = null;
        this.push();
      }),
    ]);
    store.subscribe(() => this.sync());
    this.sync();
    // The greeting may have ended while the back end was still asked where the pet lives.
    if (this.greeted) this.launch();
  }

  supported() {
    return this.mode !== "off";
  }

  // ---- what the pet window is told -----------------------------------------------------------------

  snapshot() {
    const state = effectiveState();
    const s = store.settings;
    return {
      state,
      outfit: store.wardrobePreview ? String(store.wardrobePreview) : this.seasons.effective(s.pudletOutfit),
      soundEnabled: s.soundEnabled !== false,
      soundVolume: typeof s.soundVolume === "number" ? s.soundVolume : 0.12,
      paused: Boolean(store.paused),
      dancing: Boolean(danceState(spotifyPlaying(), state)),
    };
  }

  sync() {
    if (!this.supported()) return;
    this.flight.updateAlert(isAlertActive(store));
    this.flight.updateState(effectiveState());
    this.push();
  }

  push() {
    const snap = this.snapshot();
    const text = JSON.stringify(snap);
    if (text === this.lastPushed) return;
    this.lastPushed = text;
    this.deps.emit(PET_WINDOW, PET_EVENTS.state, snap);
  }

  // ---- flights --------------------------------------------------------------------------------------

  launch() {
    if (this.supported()) this.flight.launchFlyIfNeeded();
  }

  busyAtHome() {
    if (this.flight.phase !== "home") return false;
    return (store.mode === "expanded" && store.view === "greeting") || this.island.parts.dropRunning();
  }

  flyOutOrHome() {
    if (!this.supported() || this.carrying || this.busyAtHome()) return;
    this.flight.flyOutOrHome();
  }

  // ---- pick-up and carry ----------------------------------------------------------------------------

  canPickUp() {
    return (
      this.supported() &&
      !store.paused &&
      !store.pudletOnDesktop &&
      this.flight.phase === "home" &&
      store.mode !== "hidden" &&
      !this.busyAtHome()
    );
  }

  async pickUp(press) {
    if (!this.canPickUp()) return;
    this.carrying = true;
    store.pudletOnDesktop = true;
    store.notify();
    const taken = await this.deps.bridge.desktopPickUp(press.x, press.y);
    if (taken === true) return;
    this.carrying = false;
    store.pudletOnDesktop = false;
    store.notify();
  }

  // In the page-driven modes the newest pointer position goes out once per animation frame.
  carry(x, y) {
    if (!this.carrying || this.mode === "poll") return;
    this.pendingCarry = { x, y };
    if (this.carryFrame) return;
    this.carryFrame = true;
    this.deps.frame(() => {
      this.carryFrame = false;
      const at = this.pendingCarry;
      this.pendingCarry = null;
      if (at && this.carrying) this.deps.bridge.desktopCarry(at.x, at.y);
    });
  }

  carryEnd(x, y) {
    if (!this.carrying) return;
    this.pendingCarry = null;
    if (this.mode !== "poll") this.deps.bridge.desktopCarryEnd(x, y);
  }

  onDropped(p) {
    if (!p || typeof p !== "object") return;
    if (p.from === "island") {
      this.carrying = false;
      if (p.home) {
        store.pudletOnDesktop = false;
        store.notify();
      } else {
        this.flight.installed();
      }
    } else if (p.from === "desktop" && p.home) {
      this.flight.flyHome();
    }
  }
}
