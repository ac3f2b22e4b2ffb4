// The pet's outfits and the season rule that "auto" follows.
import { markKey, tr } from "../i18n.js";

export const OUTFITS = Object.freeze([
  "auto",
  "none",
  "partyHat",
  "beanie",
  "crown",
  "sunglasses",
  "roundGlasses",
  "bow",
  "scarf",
  "witchHat",
  "pumpkin",
  "santaHat",
  "bunnyEars",
]);

export const DEFAULT_OUTFIT = "auto";

export const OUTFIT_LABELS = Object.freeze({
  auto: markKey("Auto (seasons)"),
  none: markKey("None"),
  partyHat: markKey("Party hat"),
  beanie: markKey("Beanie"),
  crown: markKey("Crown"),
  sunglasses: markKey("Sunglasses"),
  roundGlasses: markKey("Round glasses"),
  bow: markKey("Bow"),
  scarf: markKey("Scarf"),
  witchHat: markKey("Witch hat"),
  pumpkin: markKey("Pumpkin"),
  santaHat: markKey("Santa hat"),
  bunnyEars: markKey("Bunny ears"),
});

export const WARDROBE_TEXTS = Object.freeze({
  title: markKey("Wardrobe"),
  badge: markKey("AUTO"),
  auto: markKey("Auto · {outfit}"),
  autoHover: markKey("Auto · follows the seasons (now: {outfit})"),
});

// The outfit id, or "auto" for anything that is not one.
export function validOutfit(value) {
  return OUTFITS.includes(value) ? value : DEFAULT_OUTFIT;
}

// Easter Sunday of a Gregorian year (anonymous Gregorian computus), as [month 1-12, day].
function easterSunday(year) {
  const a = year % 19;
  const b = Math.floor(year / 100);
  const c = year % 100;
  const d = Math.floor(b / 4);
  const e = b % 4;
  const f = Math.floor((b + 8) / 25);
  const g = Math.floor((b - f + 1) / 3);
  const h = (19 * a + b - d - g + 15) % 30;
  const i = Math.floor(c / 4);
  const k = c % 4;
  const l = (32 + 2 * e + 2 * i - h - k) % 7;
  const m = Math.floor((a + 11 * h + 22 * l) / 451);
  const month = Math.floor((h + l - 7 * m + 114) / 31);
  const day = ((h + l - 7 * m + 114) % 31) + 1;
  return [month, day];
}

const DAY_MS = 86_400_000;

// The outfit the season calls for on the local date of `date`.
export function seasonOutfit(date) {
  const year = date.getFullYear();
  const month = date.getMonth() + 1;
  const day = date.getDate();
  if ((month === 12 && day === 31) || (month === 1 && day <= 2)) return "partyHat";
  if (month === 12 && day <= 26) return "santaHat";
  if (month === 10 || (month === 11 && day === 1)) return "witchHat";
  const [easterMonth, easterDay] = easterSunday(year);
  const fromEaster = Math.round((Date.UTC(year, month - 1, day) - Date.UTC(year, easterMonth - 1, easterDay)) / DAY_MS);
  if (fromEaster >= -2 && fromEaster <= 1) return "bunnyEars";
  if ((month === 6 && day >= 21) || month === 7 || month === 8) return "sunglasses";
  return "none";
}

export function effectiveOutfit(outfit, date) {
  const valid = validOutfit(outfit);
  return valid === "auto" ? seasonOutfit(date) : valid;
}

function label(outfit) {
  return tr(OUTFIT_LABELS[outfit]);
}

// The line under the wardrobe: what the hovered outfit is, else what is worn.
export function wardrobeNote(hovered, chosen, date) {
  const season = () => label(seasonOutfit(date));
  if (hovered !== null && hovered !== undefined) {
    const shown = validOutfit(hovered);
    return shown === "auto" ? tr("Auto · follows the seasons (now: {outfit})", { outfit: season() }) : label(shown);
  }
  const worn = validOutfit(chosen);
  return worn === "auto" ? tr("Auto · {outfit}", { outfit: season() }) : label(worn);
}

// The effective outfit for a clock that is read every frame: the season outfit is worked out again
// only when the local date changes.
export class SeasonCache {
  #key = null;
  #season = "none";

  effective(outfit, date = new Date()) {
    const valid = validOutfit(outfit);
    if (valid !== "auto") return valid;
    const key = date.getFullYear() * 10000 + date.getMonth() * 100 + date.getDate();
    if (key !== this.#key) {
      this.#key = key;
      this.#season = seasonOutfit(date);
    }
    return this.#season;
  }
}
