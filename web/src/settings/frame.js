// Start-up, the build of the whole window and its rebuild, and the back end's events.
import { bridge, onEvent } from "../bridge.js";
import { isRtl, markKey, onLanguageChange, resolveLanguage, setLanguage, systemLanguages, tr } from "../i18n.js";
import { availablePills, clear, normalizePillSelection, PROVIDERS, CUSTOM_SERVER_KEY } from "../shortcuts.js";
import { settingsShell } from "./shell.js";
import { isRecord, runPillRedraws, runRecordRedraws, state } from "./state.js";
import { generalPage } from "./general.js";
import { pillsPage } from "./pills.js";
import { integrationsPage } from "./integrations.js";
import { shortcutsPage } from "./shortcuts-page.js";
import { pimuPage } from "./pimu-ai.js";
import { agentsPage } from "./agents.js";
import { aboutPage, privacyPage } from "./privacy.js";
import { memoryPage } from "./memory.js";
import { accountPage } from "./account.js";
import { voicePage } from "./voice.js";

export const INTEGRATION_SECRETS = ["stripe-api-key", "github-token", "vercel-token", "n8n-url", "n8n-api-key", "resend-api-key", "notion-api-key", "calcom-api-key"];
const KEY_PROVIDERS = ["google", "openai", "openrouter"];

// The side bar's pages in order. Mac control exists only on a Mac.
function pages() {
  return [
    { id: "account", title: markKey("Account"), glyph: "user", subtitle: markKey("Your Google sign-in and AI plans"), sections: accountPage },
    { id: "memory", title: markKey("Memory"), glyph: "brain", subtitle: markKey("What Pimu knows about you, on this computer"), sections: memoryPage },
    { id: "general", title: markKey("General"), glyph: "general", subtitle: markKey("How Pimu opens, looks and sounds"), sections: generalPage },
    { id: "pills", title: markKey("Pills"), glyph: "pills", subtitle: markKey("The pills on your island"), sections: pillsPage },
    { id: "pimu", title: markKey("Pimu AI"), glyph: "sparkles", subtitle: markKey("Pimu’s brain and the keys it uses"), sections: pimuPage },
    { id: "agents", title: markKey("Coding agents"), glyph: "terminal", subtitle: markKey("Claude Code and your plan"), sections: agentsPage },
    { id: "voice", title: markKey("Voice"), glyph: "mic", subtitle: markKey("Hey Pimu, listening and speaking"), sections: voicePage },
    { id: "integrations", title: markKey("Integrations"), glyph: "plug", subtitle: markKey("The services Pimu connects to"), sections: integrationsPage },
    { id: "shortcuts", title: markKey("Shortcuts"), glyph: "keyboard", subtitle: markKey("Keys that open Pimu"), sections: shortcutsPage },
    { id: "privacy", title: markKey("Privacy"), glyph: "shield", subtitle: markKey("What Pimu keeps, and where"), sections: privacyPage },
    { id: "about", title: markKey("About"), glyph: "info", subtitle: markKey("Version and updates"), sections: aboutPage },
  ];
}

const present = async (key) => (await bridge.secretPresent(key)) === true;

let shell = null;

export async function buildSettingsPage() {
  const hooks = await bridge.hooksStatus();
  state.hooks = isRecord(hooks) ? { ...hooks } : { installed: false, planRelayInstalled: false, hookReady: false, settingsPath: "", hookPath: "" };
  const agents = await bridge.agentHooksList();
  state.agents = Array.isArray(agents) ? agents : null;
  state.anthropicKey = await present("anthropic-api-key");
  state.shortcutReport = await bridge.shortcutsStatus();
  state.integrationKeys = {};
  for (const key of INTEGRATION_SECRETS) state.integrationKeys[key] = await present(key);
  Object.assign(state.working, normalizePillSelection(state.working));
  const readiness = await bridge.agentHooksStatus();
  state.pillReady = isRecord(readiness) ? { ...readiness } : {};
  for (const entry of availablePills()) {
    if (entry.connect.kind !== "key") continue;
    const secret = entry.connect.secret;
    state.pillReady[entry.id] = Object.hasOwn(state.integrationKeys, secret) ? state.integrationKeys[secret] : await present(secret);
  }
  state.providerKeys = {};
  for (const id of KEY_PROVIDERS) {
    const key = PROVIDERS.find((p) => p.id === id).key;
    state.providerKeys[key] = await present(key);
  }
  state.customKey = await present(CUSTOM_SERVER_KEY);
  const store = await bridge.secretStore();
  if (store === "file" || store === "keyring") state.secretStore = store;

  state.pillRedraws = [];
  state.recordRedraws = [];
  state.localModelsRedraw = null;
  state.shortcutsView = null;
  const root = document.getElementById("settings-root");
  performance.mark("settings-asked");
  clear(root);
  shell = settingsShell(root, pages());
}

let building = false;
let wanted = false;

export async function rebuildSettingsPage() {
  if (building) {
    wanted = true;
    return;
  }
  building = true;
  try {
    do {
      wanted = false;
      const offset = shell ? shell.main.scrollTop : 0;
      await buildSettingsPage();
      shell.main.scrollTop = offset;
    } while (wanted);
  } finally {
    building = false;
  }
}

function applyDirection() {
  document.documentElement.dir = isRtl() ? "rtl" : "ltr";
  document.title = tr("Settings — Nimbar");
}

function followLanguage() {
  setLanguage(resolveLanguage(state.working.language, systemLanguages()));
}

export async function bootSettingsPage() {
  // Marks for the benchmark: from the module's start to the window built.
  performance.mark("settings-start");
  const info = await bridge.boot();
  if (isRecord(info)) {
    if (isRecord(info.settings)) Object.assign(state.working, info.settings);
    if (typeof info.version === "string") state.version = info.version;
  }
  followLanguage();
  applyDirection();
  onLanguageChange(() => {
    applyDirection();
    rebuildSettingsPage();
  });
  building = true;
  try {
    await buildSettingsPage();
  } finally {
    building = false;
  }
  if (wanted) rebuildSettingsPage();
  onEvent("shortcuts-status", (report) => state.shortcutsView?.report(report));
  onEvent("settings-changed", (record) => {
    if (!isRecord(record)) return;
    const w = state.working;
    const before = [w.chatProvider, w.ollamaUrl, w.lmstudioUrl, w.customUrl].join("|");
    Object.assign(w, record);
    state.shortcutsView?.settingsChanged();
    runPillRedraws();
    runRecordRedraws();
    if ([w.chatProvider, w.ollamaUrl, w.lmstudioUrl, w.customUrl].join("|") !== before) state.localModelsRedraw?.();
    followLanguage();
  });
  performance.mark("settings-ready");
  document.body.dataset.ready = "true";
}
