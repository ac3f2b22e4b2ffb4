// The pet on the island's stage: where it sits, what it does when the pointer hovers or slaps it,
// drawing it with its glow, and the mini pets of the other pills on the compact bar. Methods of
// IslandController (see controller.js).
import { soundPlayer } from "../sound.js";
import { BRAND_COLOR } from "../i18n.js";
import {
  hexToRgb,
  SeasonCache,
  catalogEntry,
  defaultView,
  effectiveState,
  focusTask,
  shouldDance,
  spotifyPlaying,
  store,
} from "./deps.js";
import { Timing } from "./timing.js";
import { drawMinis, followPill, livelier, makeMini, motionOf } from "./mini-pets.js";
import { PAGE_WIDTH, islandRect } from "./geometry.js";

// Room below the pet's body for its particles, in points.
export const PARTICLE_OVERHANG = 40;
// A mini pet's body on the compact bar, in points (its grid cell).
const MINI_SIZE = 13;
// The bar's mini pets fade out as the island opens and in as it folds, and the pet's glow fades in
// and out with the open island, over the time the panel's content takes to fade: nothing of the
// island comes or goes from one frame to the next.
export const FADE_S = 0.16;
const GLOW = {
  working: "#3B9EFF",
  thinking: "#A78BFA",
  searching: "#6366F1",
  approval: "#F5A524",
  error: "#F4505E",
  finished: "#34D399",
  ratelimit: "#F59E0B",
};

const seasons = new SeasonCache();

// What the island's pet wears: the effective outfit (the hovered wardrobe preview first) while the
// island is not open, in the wardrobe, or with the main pill or no pill in focus; nothing in the
// voice capsule or while another pill has the focus.
function islandOutfit({ mode, view, focusId, mainPillId, preview, chosen }, date = new Date()) {
  const open = mode === "expanded";
  if (open && view === "voice") return "none";
  const wears = !open || view === "wardrobe" || focusId === null || focusId === undefined || focusId === mainPillId;
  if (!wears) return "none";
  return preview ? String(preview) : seasons.effective(chosen, date);
}

export const petStageMethods = {
  petCentre() {
    const rect = this.currentRect();
    return { x: rect.x + this.place.x.value, y: this.place.y.value, radius: this.place.size.value / 0.6 / 2 };
  },

  onPet(clientX, clientY) {
    if (store.mode !== "expanded" || !this.petVisible()) return false;
    const { x, y } = this.pagePoint({ clientX, clientY });
    const c = this.petCentre();
    return Math.hypot(x - c.x, y - c.y) <= c.radius;
  },

  updatePetHover(x, y) {
    const c = this.petCentre();
    const hovered =
      store.mode === "expanded" &&
      !store.stateOverride &&
      !store.pudletOnDesktop &&
      this.petVisible() &&
      Math.hypot(x - c.x, y - c.y) <= c.radius;
    if (!hovered) {
      if (this.petHover) {
        clearTimeout(this.petHover.timer);
        this.petHover = null;
        if (this.pet) this.pet.tgEs = 1;
      }
      return;
    }
    const now = performance.now();
    if (!this.petHover) {
      if (now - this.lastLove < Timing.loveCooldownMs) return;
      if (this.pet) {
        if (typeof this.pet.blink === "function") this.pet.blink();
        this.pet.tgEs = 1.08;
      }
      soundPlayer.play("hover");
      this.petHover = { x, y, timer: null };
      this.startLoveTimer();
    } else if (Math.hypot(x - this.petHover.x, y - this.petHover.y) > 40) {
      this.petHover.x = x;
      this.petHover.y = y;
      this.startLoveTimer();
    }
  },

  startLoveTimer() {
    clearTimeout(this.petHover.timer);
    this.petHover.timer = setTimeout(() => {
      if (!this.petHover || store.stateOverride || performance.now() - this.lastLove < Timing.loveCooldownMs) return;
      this.lastLove = performance.now();
      this.emote("love");
      soundPlayer.play("love");
    }, Timing.loveMs);
  },

  // Three quick slaps: the pet gets dizzy and the island shows the pink card for a moment.
  handleDizzy() {
    if (this.dizzy) clearTimeout(this.dizzy.timer);
    else this.dizzy = { returnTo: store.view, state: null };
    store.stateOverride = "dizzy";
    if (this.pet && typeof this.pet.setState === "function") this.pet.setState("dizzy");
    soundPlayer.play("dizzy");
    this.alert("confused");
    this.dizzy.timer = setTimeout(() => {
      const back = this.dizzy.returnTo === "confused" ? defaultView() : this.dizzy.returnTo;
      this.dizzy = null;
      store.stateOverride = null;
      if (this.pet && typeof this.pet.setState === "function") this.pet.setState(effectiveState());
      if (store.view === "confused") this.setView(back);
      this.emote("happy");
      store.notify();
    }, Timing.dizzyMs);
  },

  petVisible() {
    if (store.mode === "hidden" || store.pudletOnDesktop || this.parts.dropRunning()) return false;
    return !(store.mode === "expanded" && store.view === "greeting");
  },

  // Draws the island's pet; answers how it moves ("still", "idle", "blink", "lively": see the
  // engine).
  drawPet(dt, shown) {
    const visible = shown && this.petVisible();
    this.petCanvas.classList.toggle("on", visible);
    const glowOn = visible && store.mode === "expanded" && store.view !== "uploading";
    this.glowLevel = visible ? Math.min(1, Math.max(0, this.glowLevel + (glowOn ? dt : -dt) / FADE_S)) : 0;
    const glowFades = this.glowLevel > 0 && this.glowLevel < 1;
    this.petGlow.classList.toggle("on", this.glowLevel > 0);
    if (!visible) return "still";
    // The size's spring can swing past nothing (a pet popping out of the bar after a long frame on a
    // busy machine): a negative size would draw with a negative radius, which the canvas refuses.
    const size = Math.max(0, this.place.size.value);
    const box = size / 0.6;
    // The engine puts the body's centre at half the box height plus half the overhang.
    const overhang = PARTICLE_OVERHANG;
    const rect = this.currentRect();
    const cs = this.petCanvas.style;
    cs.width = box + "px";
    cs.height = box + overhang + "px";
    cs.left = this.place.x.value - box / 2 + "px";
    cs.top = this.place.y.value - (box + overhang) / 2 - overhang / 2 + "px";
    const state = effectiveState();
    const glow = this.petGlow.style;
    glow.width = glow.height = 2.2 * size + "px";
    glow.left = this.place.x.value - 1.1 * size + "px";
    glow.top = this.place.y.value - 1.1 * size + "px";
    glow.setProperty("--glow", GLOW[state] || "#FFFFFF");
    glow.opacity = String((state === "dizzy" ? 0 : state === "idle" || state === "sleeping" ? 0.15 : 0.65) * this.glowLevel);
    if (!this.pet) return glowFades ? "lively" : "still";

    const pet = this.pet;
    const voice = store.view === "voice";
    const look = this.petLook(state);
    pet.bodyColor = look.color;
    if (voice) {
      pet.lookX = 0;
      pet.lookY = 0;
    } else {
      const px = rect.x + this.place.x.value;
      const py = this.place.y.value;
      pet.lookX = Math.tanh((store.mouse.x - px) / 260);
      pet.lookY = -Math.tanh((store.mouse.y - py) / 200);
    }
    if (typeof pet.setState === "function") pet.setState(state);
    if (typeof pet.setOutfit === "function") pet.setOutfit(look.outfit);
    if (typeof pet.setDancing === "function") pet.setDancing(look.dancing);
    pet.update(dt);
    const ratio = Math.min(2, window.devicePixelRatio || 1);
    const pw = Math.round(box * ratio);
    const ph = Math.round((box + overhang) * ratio);
    if (this.petCanvas.width !== pw) this.petCanvas.width = pw;
    if (this.petCanvas.height !== ph) this.petCanvas.height = ph;
    const ctx = this.petCtx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, pw, ph);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    if (box <= 0) return "lively";
    if (typeof pet.applyDance === "function") pet.applyDance(ctx, box, box + overhang);
    pet.draw(ctx, box, box + overhang);
    return glowFades ? "lively" : motionOf(pet);
  },

  // How the island's pet looks now: its state, its body's colour (the focused service's or plan's,
  // else its state's), its outfit and whether it dances.
  petLook(state = effectiveState()) {
    const voice = store.view === "voice";
    const focus = focusTask();
    const plan = this.plans ? this.plans.cardColor(Date.now()) : null;
    const color = voice ? BRAND_COLOR : plan ?? (focus && focus.isIntegration && catalogEntry(focus.id) ? focus.color : null);
    return {
      state,
      color: color ? hexToRgb(color) : null,
      outfit: islandOutfit({
        mode: store.mode,
        view: store.view,
        focusId: store.focusId,
        mainPillId: store.mainPillId,
        preview: store.wardrobePreview,
        chosen: store.settings.pudletOutfit,
      }),
      dancing: shouldDance({ music: spotifyPlaying(), state, mode: store.mode, view: store.view, focusId: store.focusId }),
    };
  },

  // The compact bar as the window draws it while the page rests (see compact-bar.js), in page
  // points: the black shape, the island pet and the mini pets where the page lays them out.
  barScene() {
    const w = Math.round(this.geo.width.value);
    const h = Math.max(0, Math.round(this.geo.height.value));
    const rect = islandRect(w, h);
    // The radius as the shape moves it; drawn, it is at most the shape's height.
    const radius = Math.max(0, this.geo.radius.value);
    const scene = { pageWidth: PAGE_WIDTH, x: rect.x, y: rect.y, width: w, height: h, radius, pet: null, minis: [] };
    if (store.mode !== "compact") return scene;
    if (this.petVisible()) {
      scene.pet = { ...this.petLook(), x: rect.x + this.place.x.value, y: this.place.y.value, size: this.place.size.value };
    }
    const root = this.root.getBoundingClientRect();
    for (const m of this.minis) {
      const r = m.canvas.getBoundingClientRect();
      if (!(r.width > 0)) continue;
      const task = store.tasks.find((t) => t.id === m.task.id) || m.task;
      scene.minis.push({
        x: r.left - root.left + r.width / 2,
        y: r.top - root.top + r.height / 2,
        size: r.width * 0.6,
        state: task.state || "idle",
        color: hexToRgb(task.color),
        outfit: "none",
        dancing: false,
      });
    }
    return scene;
  },

  // The other pills at the right end of the compact bar, one mini pet each.
  sideList() {
    const focus = focusTask();
    const others = store.tasks.filter((t) => t !== focus);
    const list = [];
    const assistant = others.find((t) => t.id === "ai_pimu");
    if (assistant) list.push(assistant);
    const spotify = others.find((t) => t.id === "integration_spotify");
    const spotifyPlays = Boolean(spotify && spotifyPlaying());
    const room = 4 - list.length - (spotifyPlays ? 1 : 0);
    list.push(...others.filter((t) => t.id !== "ai_pimu" && !(spotifyPlays && t === spotify)).slice(0, Math.max(0, room)));
    if (spotifyPlays) list.push(spotify);
    return list.slice(0, 4);
  },

  // The grid follows the side list while the bar shows; opening from the bar, it keeps its mini
  // pets while they fade (miniFade counts the fade's seconds: out from 0 down to -FADE_S, in from
  // FADE_S down to 0). Hidden, the bar has none.
  syncMinis() {
    const compact = store.mode === "compact";
    if (store.mode === "expanded" && this.minis.length > 0) {
      // Out from the opacity they have: whole, or on their way in.
      if (this.miniFade === null) this.miniFade = 0;
      else if (this.miniFade > 0) this.miniFade -= FADE_S;
    } else {
      const list = compact ? this.sideList() : [];
      const ids = list.map((t) => t.id).join("|");
      if (ids !== this.miniIds) {
        this.miniIds = ids;
        this.minis = list.map((task) => makeMini(task, MINI_SIZE));
        this.miniGrid.replaceChildren(...this.minis.map((m) => m.canvas));
        // A bar that comes with the page drawn fades its mini pets in; one the page finds
        // already there (a new pill on the resting bar) shows its new one at once.
        this.miniFade = compact && this.fading() && !this.bar.native ? FADE_S : null;
      } else if (this.miniFade !== null && this.miniFade < 0) {
        // Back to the bar while they faded out: they fade in again from there.
        this.miniFade = -this.miniFade;
      }
      // The grid's mini pets never dance.
      for (const m of this.minis) followPill(m, false);
    }
    this.miniGrid.classList.toggle("on", this.minis.length > 0);
    this.miniGrid.style.opacity = this.miniFade === null ? "" : String(this.miniOpacity());
  },

  // Whether the island is on its way between the bar and the open panel (the mini pets then fade
  // rather than show or go at once).
  fading() {
    return Object.values(this.geo).some((t) => t.animating);
  },

  miniOpacity() {
    return this.miniFade > 0 ? 1 - this.miniFade / FADE_S : 1 + this.miniFade / FADE_S;
  },

  // The window draws the bar from here: the mini pets show whole, as it draws them.
  settleMinis() {
    this.miniFade = null;
    this.miniGrid.style.opacity = "";
  },

  drawMinis(dt) {
    let grid = "still";
    if (this.minis.length > 0) {
      if (this.miniFade !== null) {
        // Out: from 0 down to -FADE_S; in: from FADE_S down to 0.
        this.miniFade -= dt;
        const done = this.miniFade <= (store.mode === "compact" ? 0 : -FADE_S);
        if (done && store.mode !== "compact") {
          this.miniIds = "";
          this.minis = [];
          this.miniGrid.replaceChildren();
          this.miniGrid.classList.remove("on");
        }
        if (done) this.miniFade = null;
        this.miniGrid.style.opacity = this.miniFade === null ? "" : String(this.miniOpacity());
        grid = this.miniFade === null ? "still" : "lively";
      }
      if (this.minis.length > 0) grid = livelier(grid, drawMinis(this.minis, dt));
    }
    return livelier(grid, this.sidePills.draw(dt));
  },
};
