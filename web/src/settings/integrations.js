// The Integrations page: the outside services, their keys and their pills.
import { bridge } from "../bridge.js";
import { markKey, tr } from "../i18n.js";
import { MAX_ACTIVE_PILLS, catalogEntry, classifyServerAddress, el, isAvailable } from "../shortcuts.js";
import { DOT_FAILED, button, hint, input, notice, paintDot, row, section, setSwitch, statusDot, storedPlaceholder, switchControl, DOT_OK, DOT_BAD } from "./controls.js";
import { colorDot } from "./palette.js";
import { runPillRedraws, saveWorkingSettings, state, storeName } from "./state.js";

const field = (secret, label, placeholder, hidden) => ({ secret, label, placeholder, hidden });

// The services in order: pill id, fields (secret, label, placeholder, hidden input) and hint.
export const INTEGRATIONS = [
  ["integration_stripe", [field("stripe-api-key", markKey("Secret key"), "sk_live_…", true)]],
  ["integration_github", [field("github-token", markKey("Token"), "ghp_…", true)], markKey("Classic token with the repo scope, or fine-grained with read access to Pull requests, Commit statuses and Actions.")],
  ["integration_vercel", [field("vercel-token", markKey("Token"), "…", true)]],
  [
    "integration_n8n",
    [field("n8n-url", markKey("Instance URL"), "https://n8n.example.com", false), field("n8n-api-key", markKey("API key"), "…", true)],
  ],
  ["integration_resend", [field("resend-api-key", markKey("API key"), "re_…", true)]],
  ["integration_notion", [field("notion-api-key", markKey("Integration token"), "ntn_…", true)]],
  ["integration_calcom", [field("calcom-api-key", markKey("API key"), "cal_live_…", true)]],
  ["integration_spotify", []],
  ["integration_video", [], markKey("Any video playing in your browser or a player: YouTube, Netflix, PW…")],
].map(([id, fields, hintText]) => ({ id, fields, hint: hintText ?? null }));

// The n8n key goes to whatever address the user gives: plain http to another machine is warned of,
// as typed and once saved.
function addressWarning(box) {
  const note = el("div", { class: "address-note" });
  const check = (text) => {
    const unsafe = classifyServerAddress(text) === "remote-http";
    note.replaceChildren(...(unsafe ? [notice("warn", tr("Warning: the key would be sent unencrypted (http://) to another machine. Use https://, or a server on this computer."))] : []));
  };
  box.addEventListener("input", () => check(box.value));
  return { note, check };
}

function fieldRow(f) {
  const box = input(f.hidden ? "password" : "text", "");
  const warning = f.secret === "n8n-url" ? addressWarning(box) : null;
  const dot = statusDot(false);
  const show = () => {
    const has = state.integrationKeys[f.secret] === true;
    box.placeholder = storedPlaceholder(has, f.placeholder);
    paintDot(dot, has ? DOT_OK : DOT_BAD);
  };
  show();
  const save = button(tr("Save"), async () => {
    const value = box.value.trim();
    try {
      await bridge.secretSet(f.secret, value);
    } catch {
      paintDot(dot, DOT_FAILED);
      return;
    }
    state.integrationKeys[f.secret] = value !== "";
    box.value = "";
    show();
    if (warning) warning.check(value);
  });
  const node = row(tr(f.label), box, save, dot);
  node.dataset.secret = f.secret;
  return warning ? [node, warning.note] : [node];
}

function serviceBlock(service) {
  const entry = catalogEntry(service.id);
  const w = state.working;
  const show = () => setSwitch(toggle, w.activeIntegrations.includes(service.id));
  // The click's outcome comes from the record, not from what the switch showed: the island may have
  // changed the list meanwhile, and a full list refuses the service.
  const toggle = switchControl(w.activeIntegrations.includes(service.id), () => {
    const list = w.activeIntegrations;
    if (list.includes(service.id)) w.activeIntegrations = list.filter((id) => id !== service.id);
    else if (list.length < MAX_ACTIVE_PILLS) w.activeIntegrations = [...list, service.id];
    else {
      show();
      return;
    }
    runPillRedraws();
    saveWorkingSettings();
  }, entry.name);
  state.pillRedraws.push(show);
  const block = el("div", { class: "service", "data-pill": service.id }, el("div", { class: "row head" }, toggle, colorDot(entry), el("strong", { text: entry.name })));
  for (const f of service.fields) block.append(...fieldRow(f));
  if (service.hint) block.append(hint(tr(service.hint)));
  if (service.id === "integration_spotify") {
    bridge.spotifyInstalled().then((installed) => {
      if (installed === false) block.append(hint(tr("Not installed")));
    });
  }
  return block;
}

export function integrationsPage() {
  const counter = el("p", { class: "hint slots" });
  const count = () => {
    counter.textContent = tr("Pick up to {max} pills to show next to Pudlet — {used}/{max} in use. Keys are stored in the {store}.", {
      max: MAX_ACTIVE_PILLS,
      used: state.working.activeIntegrations.length,
      store: storeName(),
    });
  };
  count();
  state.pillRedraws.push(count);
  const blocks = INTEGRATIONS.filter((s) => isAvailable(catalogEntry(s.id))).map(serviceBlock);
  return [section(tr("Integrations"), counter, ...blocks)];
}
