// Evaluated in a window of the running program (desktop_languages_test.cpp) as a function of
// `order`, two selectors whose boxes follow the reading direction. It reports what a person sees
// of the page's texts:
//   texts    every shown text node, trimmed;
//   outside  texts that reach out of their box, or are cut by a clipping box that neither
//            scrolls nor ends them with an ellipsis;
//   tofu     characters drawn as the missing-glyph box: each character of a shown text is drawn
//            alone on a canvas in its element's font and compared with an unassigned code point
//            drawn in the same font, which every font draws as its missing-glyph box;
//   probe    the same comparison for a Latin letter and for the unassigned code point itself,
//            so that the test knows the comparison tells the two apart;
//   order    the left edges of the two boxes of `order`, and direction the first one's direction.
((order) => {
  const SIZE = 48;
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = SIZE;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const NOT_A_CHARACTER = "\u0378";
  const shape = (ch, font) => {
    ctx.clearRect(0, 0, SIZE, SIZE);
    ctx.font = font;
    ctx.textBaseline = "middle";
    ctx.fillStyle = "#000";
    ctx.fillText(ch, 8, SIZE / 2);
    const data = ctx.getImageData(0, 0, SIZE, SIZE).data;
    let bits = "";
    let ink = 0;
    for (let i = 3; i < data.length; i += 4) {
      const on = data[i] > 100;
      bits += on ? "1" : "0";
      ink += on;
    }
    return { bits, ink };
  };
  const missing = new Map();
  const missingShape = (font) => {
    if (!missing.has(font)) missing.set(font, shape(NOT_A_CHARACTER, font));
    return missing.get(font);
  };
  const fontOf = (style) => `${style.fontStyle} ${style.fontWeight} 32px ${style.fontFamily}`;

  const shown = (node) => {
    for (let e = node; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.display === "none" || s.visibility === "hidden" || Number(s.opacity) === 0) return false;
    }
    return true;
  };
  // The box a text is laid out in: its nearest ancestor that is not an inline run.
  const boxOf = (node) => {
    let e = node;
    while (e.parentElement && ["inline", "contents"].includes(getComputedStyle(e).display)) e = e.parentElement;
    return e;
  };
  const name = (e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + (e.classList.length ? "." + [...e.classList].join(".") : "");
  const ends = (e) => getComputedStyle(e).textOverflow === "ellipsis";
  const rounded = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round);

  const out = { lang: document.documentElement.lang, dataDir: document.documentElement.dataset.dir || "", direction: "", texts: [], outside: [], tofu: [], checked: 0 };
  const viewport = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.data.trim();
    const el = n.parentElement;
    if (!text || !el || ["SCRIPT", "STYLE", "TITLE"].includes(el.tagName) || !shown(el)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const r = range.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    out.texts.push(text);
    const style = getComputedStyle(el);
    const slack = 0.3 * parseFloat(style.fontSize);

    const box = boxOf(el);
    let cut = false;
    for (let e = el; e && e !== box.parentElement; e = e.parentElement) cut ||= ends(e);
    const b = box.getBoundingClientRect();
    if (!cut && (r.left < b.left - 1 || r.right > b.right + 1)) out.outside.push({ text, box: name(box), how: "wider than its box", text_at: rounded(r), box_at: rounded(b) });
    for (let e = box; e && e !== document.documentElement; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (ends(e)) break;
      const scrolls = (v) => v === "auto" || v === "scroll";
      if (scrolls(s.overflowX) || scrolls(s.overflowY)) break;
      const clipsX = s.overflowX !== "visible";
      const clipsY = s.overflowY !== "visible";
      if (!clipsX && !clipsY) continue;
      // The page's root boxes clip at the window's edges.
      const a = e === document.body ? viewport : e.getBoundingClientRect();
      const beyondX = clipsX && (r.left < a.left - 1 || r.right > a.right + 1);
      const beyondY = clipsY && (r.top < a.top - slack || r.bottom > a.bottom + slack);
      if (beyondX || beyondY) {
        out.outside.push({ text, box: name(e), how: "cut by", text_at: rounded(r), box_at: rounded(a) });
        break;
      }
    }

    const font = fontOf(style);
    for (const ch of text) {
      if (/[\s\p{Cf}\p{Mn}\p{Me}]/u.test(ch) || seen.has(font + ch)) continue;
      seen.add(font + ch);
      out.checked++;
      if (shape(ch, font).bits === missingShape(font).bits) out.tofu.push({ ch, code: "U+" + ch.codePointAt(0).toString(16).toUpperCase().padStart(4, "0"), text });
    }
  }
  const probeFont = fontOf(getComputedStyle(document.body));
  out.probe = { missingInk: missingShape(probeFont).ink, letterDiffers: shape("A", probeFont).bits !== missingShape(probeFont).bits };
  const boxes = order.map((sel) => [...document.querySelectorAll(sel)].find((x) => x.getClientRects().length && shown(x)));
  out.order = boxes.map((e) => (e ? Math.round(e.getBoundingClientRect().left) : null));
  out.direction = boxes[0] ? getComputedStyle(boxes[0]).direction : "";
  return out;
})
