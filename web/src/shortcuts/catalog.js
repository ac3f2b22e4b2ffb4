// The pills: the catalog of what can appear on the island, which of it a platform offers, the
// user's choice of main pill and further pills, and the pill record itself.
import { BRAND_COLOR, markKey, tr } from "../i18n.js";
import { pillColor } from "./colors.js";
import { deepFreeze } from "./freeze.js";

function detectPlatform() {
  const agent = typeof navigator !== "undefined" && navigator ? String(navigator.userAgent || "") : "";
  if (agent.includes("Windows")) return "windows";
  if (agent.includes("Mac")) return "mac";
  return "linux";
}

// The platform the page runs on: "windows", "mac" or "linux".
export const PLATFORM = detectPlatform();


export const PILL_CATEGORIES = deepFreeze([
  { id: "workspace", title: markKey("Where you code") },
  { id: "agent", title: markKey("Agents") },
  { id: "ai", title: markKey("AI for the chat") },
  { id: "service", title: markKey("Services") },
]);

// At most this many pills besides the main one may be chosen.
export const MAX_ACTIVE_PILLS = 4;

export const DEFAULT_MAIN_PILL = "integration_claude";

const HOOKS = { kind: "hooks" };
const NONE = { kind: "none" };
const key = (secret) => ({ kind: "key", secret });
const server = (field) => ({ kind: "server", field });
const INTEGRATION = markKey("Integration");
const AGENT = markKey("Agent");
const CHAT = markKey("Chat");

// prettier-ignore
const ROWS = [
  ["integration_claude", "VS Code", "#F5F6F8", "workspace", INTEGRATION, "claudeCode", "yes", HOOKS],
  ["agent_cursor", "Cursor", "#C0C4CC", "workspace", INTEGRATION, "agent", "yes", HOOKS],
  ["agent_antigravity", "Antigravity", "#E879F9", "workspace", INTEGRATION, "agent", "yes", HOOKS],
  ["agent_codex", "Codex", "#2DD4BF", "workspace", INTEGRATION, "agent", "yes", HOOKS],
  ["agent_gemini", "Gemini CLI", "#8AB4F8", "agent", AGENT, "agent", "yes", HOOKS],
  ["agent_copilot", "Copilot CLI", "#818CF8", "agent", AGENT, "agent", "yes", HOOKS],
  ["agent_muse", "Muse Code", "#38BDF8", "agent", AGENT, "agent", "yes", HOOKS],
  ["agent_opencode", "OpenCode", "#4ADE80", "agent", AGENT, "agent", "yes", HOOKS],
  ["agent_amp", "Amp", "#F59E0B", "agent", AGENT, "agent", "yes", HOOKS],
  ["agent_hermes", "Hermes", "#C084FC", "agent", AGENT, "agent", "yes", HOOKS],
  ["agent_claude-desktop", "Claude Desktop", "#D97757", "agent", AGENT, "agent", "desktopApps", NONE],
  ["ai_anthropic", "Anthropic", "#E07950", "ai", CHAT, "n8n", "yes", key("anthropic-api-key")],
  ["ai_google", "Google AI", "#4285F4", "ai", CHAT, "n8n", "yes", key("google-api-key")],
  ["ai_openai", "OpenAI", "#10A37F", "ai", CHAT, "n8n", "yes", key("openai-api-key")],
  ["ai_ollama", "Ollama", "#FACC15", "ai", CHAT, "n8n", "yes", server("ollamaUrl")],
  ["ai_lmstudio", "LM Studio", "#A3E635", "ai", CHAT, "n8n", "yes", server("lmstudioUrl")],
  ["integration_resend", "Resend", "#22C55E", "service", INTEGRATION, "n8n", "yes", key("resend-api-key")],
  ["integration_n8n", "n8n", "#F29B38", "service", INTEGRATION, "n8n", "yes", key("n8n-api-key")],
  ["integration_vercel", "Vercel", "#7C5CFF", "service", INTEGRATION, "n8n", "yes", key("vercel-token")],
  ["integration_github", "GitHub", "#F4505E", "service", INTEGRATION, "n8n", "yes", key("github-token")],
  ["integration_notion", "Notion", "#8C8C8C", "service", INTEGRATION, "n8n", "yes", key("notion-api-key")],
  ["integration_calcom", "Cal.com", "#C9956A", "service", INTEGRATION, "n8n", "yes", key("calcom-api-key")],
  ["integration_stripe", "Stripe", "#0570DE", "service", INTEGRATION, "n8n", "yes", key("stripe-api-key")],
  ["integration_music", "Apple Music", "#FA2D48", "service", INTEGRATION, "n8n", "no", NONE],
  ["integration_spotify", "Spotify", "#1DB954", "service", INTEGRATION, "n8n", "yes", NONE],
  ["integration_video", "Video", "#FF4E45", "service", INTEGRATION, "n8n", "windows", NONE],
  ["ai_pimu", "Pimu", BRAND_COLOR, "ai", CHAT, "agent", "yes", NONE],
];

// Every pill the island knows, in display order. `connect` says how a pill counts as set up:
// {kind "hooks"}, {kind "key", secret}, {kind "server", field} or {kind "none"}.
export const INTEGRATION_CATALOG = deepFreeze(
  ROWS.map(([id, name, color, category, subtitle, source, support, connect]) => ({
    id,
    name,
    color,
    category,
    subtitle,
    source,
    support,
    connect: { ...connect },
  })),
);

const byId = new Map(INTEGRATION_CATALOG.map((entry) => [entry.id, entry]));
const rowOf = new Map(INTEGRATION_CATALOG.map((entry, index) => [entry.id, index]));

export function catalogEntry(id) {
  return byId.get(id) ?? null;
}

// A coding agent's further sessions, beside the one on its catalog pill, each have a pill of their
// own named after it ("integration_claude#2", "agent_codex#3"): the catalog pill a pill stands for.
export function sessionBase(id) {
  const s = String(id ?? "");
  const at = s.indexOf("#");
  return at < 0 ? s : s.slice(0, at);
}

export function isAvailable(entry, platform = PLATFORM) {
  if (!entry) return false;
  const { support } = entry;
  return support === "yes" || support === "soon" || support === platform || (support === "desktopApps" && platform !== "linux");
}

export function availablePills(platform = PLATFORM) {
  return INTEGRATION_CATALOG.filter((entry) => isAvailable(entry, platform));
}

export function isSoon(id) {
  return catalogEntry(id)?.support === "soon";
}

function isCandidate(entry, platform) {
  return (
    isAvailable(entry, platform) &&
    entry.support !== "soon" &&
    (entry.category === "workspace" || entry.id === "agent_claude-desktop" || entry.id === "integration_video")
  );
}

// The pills that may be the main pill.
export function mainPillCandidates(platform = PLATFORM) {
  return INTEGRATION_CATALOG.filter((entry) => isCandidate(entry, platform));
}

const TOOL_NAMES = {
  integration_claude: "Claude Code",
  agent_cursor: "Cursor",
  agent_codex: "Codex",
  agent_hermes: "Hermes",
  "agent_claude-desktop": "Claude Desktop",
};

// The name of the tool behind a pill, as the agent texts call it.
export function agentToolName(pillId) {
  return Object.hasOwn(TOOL_NAMES, pillId) ? TOOL_NAMES[pillId] : tr("Agent");
}

// The main pill and the further pills as the platform can show them: a main pill that cannot be
// one becomes the default, and the further list keeps each available id once, main pill excluded.
export function normalizePillSelection(settings, platform = PLATFORM) {
  const wanted = settings?.mainPill;
  const main = catalogEntry(wanted);
  const mainPill = main && isCandidate(main, platform) ? main.id : DEFAULT_MAIN_PILL;
  const stored = Array.isArray(settings?.activeIntegrations) ? settings.activeIntegrations : [];
  const activeIntegrations = [];
  for (const id of stored) {
    if (id === mainPill || activeIntegrations.includes(id)) continue;
    if (isAvailable(catalogEntry(id), platform)) activeIntegrations.push(id);
  }
  return { mainPill, activeIntegrations };
}

function listOf(selection) {
  return Array.isArray(selection?.activeIntegrations) ? selection.activeIntegrations : [];
}

// The further pills after adding or removing `id`, or null when that is refused.
export function togglePill(selection, id, platform = PLATFORM) {
  if (id === selection?.mainPill || !isAvailable(catalogEntry(id), platform)) return null;
  const list = listOf(selection);
  if (list.includes(id)) return list.filter((other) => other !== id);
  if (list.length >= MAX_ACTIVE_PILLS) return null;
  return [...list, id];
}

export function setMainPill(selection, id, platform = PLATFORM) {
  const entry = catalogEntry(id);
  if (!entry || !isCandidate(entry, platform)) return null;
  return { mainPill: id, activeIntegrations: listOf(selection).filter((other) => other !== id) };
}

// The main pill first, then pills the catalog lacks, then the rest in catalog order; stable.
export function orderPills(pills, mainPillId) {
  const rank = (pill) => {
    if (pill.id === mainPillId) return -2;
    return rowOf.get(pill.id) ?? -1;
  };
  return [...pills].sort((a, b) => rank(a) - rank(b));
}

export function newPill(entry, pillColors, name) {
  return {
    id: entry.id,
    name: name || entry.name,
    color: pillColor(entry.id, entry.color, pillColors),
    state: "idle",
    steps: [],
    stepIndex: 0,
    source: entry.source,
    isIntegration: true,
    pillBadge: null,
    finalLine: null,
  };
}
