// What the island shell takes from the shared model (shortcuts.js) and the pet engine
// (desktop-logic.js), with the store's derived values read in one place.
import { SeasonCache, byNumber, catalogEntry, clear, cycle, el, icon, islandKeyCommand, sessionBase, shouldDance, stepSelection, store } from "../shortcuts.js";
import { DrawGuard, PetEngine, TweenValue, clamp, hexToRgb } from "../desktop-logic.js";

export { DrawGuard, PetEngine, SeasonCache, TweenValue, byNumber, catalogEntry, clamp, clear, cycle, el, hexToRgb, icon, islandKeyCommand, sessionBase, shouldDance, stepSelection, store };

export const defaultView = () => store.defaultView();
export const effectiveState = () => store.effectiveState;
export const spotifyPlaying = () => Boolean(store.spotifyPlaying);
export const focusTask = () => store.focusTask || null;
