// Pill colours: the palette offered in the settings and the user's overrides (`pillColors`), which
// hold only the colours that differ from a pill's own.

export const PILL_PALETTE = Object.freeze([
  "#F5F6F8",
  "#F4505E",
  "#F29B38",
  "#FACC15",
  "#4ADE80",
  "#2DD4BF",
  "#38BDF8",
  "#818CF8",
  "#C084FC",
  "#E879F9",
]);

// "#RRGGBB" in upper case for six hex digits with or without the "#", else null.
export function normalizeColor(text) {
  if (typeof text !== "string") return null;
  const m = /^#?([0-9a-fA-F]{6})$/.exec(text.trim());
  return m ? "#" + m[1].toUpperCase() : null;
}

function isPlainObject(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// A map of pill id to colour keeping only entries with a key and a valid colour.
export function normalizeColorMap(value) {
  if (!isPlainObject(value)) return {};
  const entries = [];
  for (const [id, color] of Object.entries(value)) {
    const normal = normalizeColor(color);
    if (id !== "" && normal) entries.push([id, normal]);
  }
  // fromEntries defines own members, so an id such as "__proto__" stays a plain entry.
  return Object.fromEntries(entries);
}

// The user's colour for the pill, else the fallback.
export function pillColor(id, fallback, map) {
  if (isPlainObject(map) && Object.hasOwn(map, id)) return normalizeColor(map[id]) ?? fallback;
  return fallback;
}

// A normalised copy of the map with the pill's colour set, or removed when the colour is not valid
// or is the pill's own.
export function setPillColor(map, id, color, fallback) {
  const out = normalizeColorMap(map);
  const normal = normalizeColor(color);
  const entries = Object.entries(out);
  const at = entries.findIndex(([other]) => other === id);
  if (normal && normal !== normalizeColor(fallback) && id !== "") {
    if (at >= 0) entries[at] = [id, normal];
    else entries.push([id, normal]);
  } else if (at >= 0) {
    entries.splice(at, 1);
  }
  return Object.fromEntries(entries);
}
