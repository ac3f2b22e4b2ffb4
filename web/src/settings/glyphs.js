// The side bar's line drawings, on a 24 by 24 grid, drawn with a 1.75 stroke.
import { icon } from "../shortcuts.js";

const GLYPHS = {
  user: "M12 12a4 4 0 1 0 0-8a4 4 0 1 0 0 8ZM4.5 20c.8-3.6 3.8-5.5 7.5-5.5s6.7 1.9 7.5 5.5",
  brain: "M9 4.5a3 3 0 0 0-3 3a3 3 0 0 0-2 5a3 3 0 0 0 2 5a3 3 0 0 0 6 1V6a2 2 0 0 0-3-1.5ZM15 4.5a3 3 0 0 1 3 3a3 3 0 0 1 2 5a3 3 0 0 1-2 5a3 3 0 0 1-6 1",
  general: "M12 15a3 3 0 1 0 0-6a3 3 0 1 0 0 6ZM12 2.5v2.5M12 19v2.5M2.5 12H5M19 12h2.5M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8",
  pills: "M4 4h6.5v6.5H4ZM13.5 4H20v6.5h-6.5ZM4 13.5h6.5V20H4ZM13.5 13.5H20V20h-6.5Z",
  sparkles: "M10 3l1.8 4.7L16.5 9.5l-4.7 1.8L10 16l-1.8-4.7L3.5 9.5l4.7-1.8ZM18 14l.9 2.1L21 17l-2.1.9L18 20l-.9-2.1L15 17l2.1-.9Z",
  terminal: "M3.5 5h17v14h-17ZM7 9.5l3 2.5l-3 2.5M12.5 15h4.5",
  laptop: "M5 5.5h14v10H5ZM2.5 18.5h19",
  mic: "M12 3a3 3 0 0 1 3 3v5a3 3 0 0 1-6 0V6a3 3 0 0 1 3-3ZM5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21",
  plug: "M9 3v5M15 3v5M6.5 8h11v3a5.5 5.5 0 0 1-11 0ZM12 16.5V21",
  keyboard: "M3 6.5h18v11H3ZM7 10h.01M10.5 10h.01M14 10h.01M17.5 10h.01M7.5 14h9",
  shield: "M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5c-4.3-1.5-7.5-5-7.5-9.5V6Z",
  info: "M12 21a9 9 0 1 0 0-18a9 9 0 1 0 0 18ZM12 11v5.5M12 7.5h.01",
  search: "M10.5 17a6.5 6.5 0 1 0 0-13a6.5 6.5 0 1 0 0 13ZM15.2 15.2L20 20",
};

export function glyph(name, size = 16) {
  const svg = icon(GLYPHS[name] ?? "", size, { stroke: 1.75 });
  svg.classList.add("glyph");
  return svg;
}
