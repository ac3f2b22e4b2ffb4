// The Pills page: which pills the island shows, their colours and the main tool.
import { tr } from "../i18n.js";
import { MAX_ACTIVE_PILLS, PILL_CATEGORIES, availablePills, clear, el, isSoon, mainPillCandidates, setMainPill, togglePill } from "../shortcuts.js";
import { hint, menu, redrawKeepingFocus, row, section, switchControl } from "./controls.js";
import { colorDot } from "./palette.js";
import { runPillRedraws, saveWorkingSettings, state } from "./state.js";

// The text beside a pill that is not ready.
export function pillState(entry) {
  const w = state.working;
  if (entry.id === w.mainPill) return tr("Main");
  if (isSoon(entry.id)) return tr("Coming soon");
  const c = entry.connect;
  if (c.kind === "hooks" && state.pillReady[entry.id] !== true) return tr("Hooks not installed");
  if (c.kind === "key" && state.pillReady[entry.id] !== true) return tr("Key not configured");
  if (c.kind === "server" && !w[c.field]) return tr("Not connected");
  return "";
}

function pillRow(entry) {
  const w = state.working;
  const active = w.activeIntegrations.includes(entry.id);
  const isMain = entry.id === w.mainPill;
  const full = !isMain && !active && w.activeIntegrations.length >= MAX_ACTIVE_PILLS;
  const node = el("div", { class: full ? "row pill full" : "row pill", "data-pill": entry.id }, el("span", { class: "pill-name" }, colorDot(entry), el("span", { class: "name", text: entry.name })), el("span", { class: "state", text: pillState(entry) }));
  if (isMain) return node;
  const toggle = switchControl(active, () => {
    const list = togglePill(w, entry.id);
    if (list) {
      w.activeIntegrations = list;
      runPillRedraws();
      saveWorkingSettings();
    } else runPillRedraws();
  }, entry.name);
  toggle.disabled = full;
  node.append(toggle);
  return node;
}

function drawList(box) {
  const w = state.working;
  clear(box);
  const used = w.activeIntegrations.length;
  box.append(
    el("p", { class: used >= MAX_ACTIVE_PILLS ? "hint slots full" : "hint slots", text: tr("{used}/{max} slots in use — the main tool doesn't take one.", { used, max: MAX_ACTIVE_PILLS }) }),
    row(
      tr("Main tool"),
      menu(mainPillCandidates().map((e) => [e.id, e.name]), w.mainPill, (id) => {
        const chosen = setMainPill(w, id);
        if (!chosen) return;
        w.mainPill = chosen.mainPill;
        w.activeIntegrations = chosen.activeIntegrations;
        runPillRedraws();
        saveWorkingSettings();
      }),
    ),
  );
  for (const category of PILL_CATEGORIES) {
    if (category.id === "service") continue;
    const entries = availablePills().filter((e) => e.category === category.id);
    if (entries.length === 0) continue;
    box.append(el("h3", { text: tr(category.title) }), ...entries.map(pillRow));
  }
}

export function pillsPage() {
  const box = el("div", { class: "pill-list" });
  drawList(box);
  state.pillRedraws.push(() => redrawKeepingFocus(box, () => drawList(box)));
  return [section(tr("Active pills"), hint(tr("Choose the tools you use. Nimbar only shows what you declare here.")), box)];
}
