// The pet engine, shared by the island page and the pet window.
import { soundPlayer } from "./sound.js";

// Side of the pet's square box, in points.
export const PET_BOX = 120;

export function playPetSound(name) {
  soundPlayer.play(name);
}
