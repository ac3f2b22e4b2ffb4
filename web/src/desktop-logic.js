// The pet engine, shared by the island page (its pet, the pills' mini pets, the wardrobe and the
// recap picture) and the pet window: animation primitives, the creature with its states, emotes
// and painting, the flight controller, the pet window's pointer rules and the guard both pages'
// frame loops draw through.
import { soundPlayer } from "./sound.js";
import { PetEngineCore } from "./desktop-logic/engine.js";

export { EASE, lerp, clamp, cubicBezier, standardCurve, Spring, TweenValue } from "./desktop-logic/anim.js";
export {
  PET_BOX,
  CANVAS_FONTS,
  PET_STATES,
  EMOTE_EYES,
  PET_EVENTS,
  hexToRgb,
  isActiveState,
  isAlertActive,
  POKE_DELAY_MS,
  DRAG_THRESHOLD,
  HIT_RADIUS,
  SLEEP_AFTER_MS,
  SLEEP_DISTANCE,
  LOOK_FRESH_MS,
  SLEEP_FRESH_MS,
  hitsPet,
  pointerDistance,
  shouldSleep,
  lookAt,
  movedBeyondThreshold,
  dragPosition,
} from "./desktop-logic/model.js";
export { FlightController } from "./desktop-logic/flight.js";
export { HeadGeometry, OUTFIT_IDS, outfitVisibility } from "./desktop-logic/outfits.js";
export { eyeShape, eyePlaces } from "./desktop-logic/draw.js";
export { drawWardrobeThumb } from "./desktop-logic/thumb.js";
export { DrawGuard } from "./desktop-logic/draw-guard.js";

// One creature per drawn pet. Options: `now` (ms) and `later(fn, ms)` for its clock, `random`,
// and `play(name)` for its sounds (the page's sound player unless given).
export class PetEngine extends PetEngineCore {
  constructor(options = {}) {
    super({ play: (name) => soundPlayer.play(name), ...options });
  }
}
