// The overview's left card for a focused service pill: its snapshot as a service card (Vercel,
// Resend, GitHub overview, Stripe, Notion, Cal.com, the n8n run), or the status card with its links
// when there is nothing to show. Texts from the services are always set as text, never as markup.
import { bridge } from "../bridge.js";
import { soundPlayer } from "../sound.js";
import { getLanguage, tr } from "../i18n.js";
import { SPOTIFY_PILL_ID, catalogEntry, dot, el, isSoon, store } from "../shortcuts.js";
import { chooseCard, money, relativeAge, timeOf, validPulse } from "./service-ages.js";
import { GithubCards, button } from "./github-cards.js";

const GREEN = "#22C55E";
const RED = "#F4505E";
const GREY = "#6B7079";

// The services' own web pages, opened by "Open {name}".
export const SERVICE_PAGES = {
  integration_resend: "https://resend.com/emails",
  integration_vercel: "https://vercel.com/dashboard",
  integration_github: "https://github.com/",
  integration_stripe: "https://dashboard.stripe.com/payments",
  integration_notion: "https://www.notion.so/",
  integration_calcom: "https://app.cal.com/bookings",
};

const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
const list = (value) => (Array.isArray(value) ? value.filter(isRecord) : []);
const text = (value) => (typeof value === "string" ? value : "");


function header(color, name, subtitle, ...extra) {
  return el("div", { class: "svc-head" }, dot(color, 8), el("span", { class: "svc-name", text: name }), el("span", { class: "svc-sub", text: subtitle }), ...extra);
}

function row(color, ...cells) {
  return el("div", { class: "svc-row" }, dot(color, 7), ...cells);
}

const cell = (className, value) => el("span", { class: className, text: value });

// The status card: what the pill needs and how to get there.
export function statusLine(entry, record, settings) {
  if (!entry) return [tr("Key not configured"), RED];
  if (isSoon(entry.id)) return [tr("Coming soon"), GREY];
  if (record && typeof record.error === "string" && record.error) return [record.error, RED];
  const configured = Boolean(record && record.configured);
  const kind = entry.connect.kind;
  if (kind === "hooks") return configured ? [tr("Hooks installed"), GREEN] : [tr("Hooks not installed"), RED];
  if (kind === "none") return [tr("Ready · no setup needed"), GREEN];
  if (kind === "server") return configured ? [tr("Connected"), GREEN] : [tr("Not connected"), RED];
  if (!configured) return [tr("Key not configured"), RED];
  if (entry.category === "ai") {
    const model = text(settings.model);
    return [entry.id === "ai_anthropic" && model ? tr("Key configured · {model}", { model }) : tr("Key configured"), GREEN];
  }
  return [tr("Connected · loading…"), GREEN];
}

export class ServiceCards {
  constructor(controller, records) {
    this.controller = controller;
    this.records = records;
    this.detail = null; // the pill whose detail page is open
    this.key = null;
    this.box = el("div", { class: "service-card" });
    this.leftCard = controller.views.get("overview").querySelector(".left-card");
    this.leftCard.append(this.box);
    this.github = new GithubCards(() => store.notify());
    this.githubInFront = false;
    const parts = controller.parts;
    const command = parts.viewCommand;
    parts.viewCommand = (name) => {
      if (name === "openSelection" && this.github.page && store.focusTask?.id === "integration_github") this.github.openSelection();
      else command(name);
    };
  }

  // The pulse is asked for again when the island opens with the GitHub pill in front (only at
  // the moment this starts to hold).
  watchGithub(pill) {
    const inFront = store.mode === "expanded" && pill?.id === "integration_github";
    if (inFront && !this.githubInFront) bridge.githubRefresh("pulse");
    this.githubInFront = inFront;
  }

  // Called with every DOM sync of the island; rebuilds only when what the card shows changed.
  sync(agentOwnsCard) {
    const pill = store.focusTask;
    this.watchGithub(pill);
    if (pill?.id !== "integration_github" && this.github.page !== null) this.github.reset();
    const shows = !agentOwnsCard && !store.showingPlanDetail && pill !== null;
    this.box.classList.toggle("on", shows);
    if (!shows) {
      this.key = null;
      this.box.replaceChildren();
      return;
    }
    if (this.detail !== pill.id) this.detail = null;
    const record = store.integrations.get(pill.id) ?? null;
    // The ages move with the minute; the key holds the minute so that they are redrawn.
    const minute = Math.floor(Date.now() / 60_000);
    const spotify = pill.id === SPOTIFY_PILL_ID ? this.controller.spotify : null;
    const key = JSON.stringify([getLanguage(), pill.id, pill.name, pill.color, pill.state, pill.steps, this.detail, record, minute, store.settings.model, spotify?.key(), this.github.key()]);
    if (key === this.key) {
      spotify?.updateTime();
      return;
    }
    this.key = key;
    const kind = chooseCard(pill, record);
    this.box.dataset.card = kind;
    this.box.replaceChildren(...this.build(kind, pill, record));
    if (kind === "github") this.github.afterDraw();
  }

  openDetail(on) {
    soundPlayer.play("blip");
    this.detail = on ? store.focusTask?.id ?? null : null;
    store.notify();
  }

  build(kind, pill, record) {
    const data = record && isRecord(record.data) ? record.data : {};
    const now = Date.now();
    switch (kind) {
      case "n8n":
        return this.n8nCard(pill);
      case "vercel":
        return this.detail ? this.vercelDetail(list(data.deployments)[0], now) : this.vercelCard(list(data.deployments), now);
      case "resend":
        return this.resendCard(data, now);
      case "github":
        if (validPulse(data)) return this.github.build(data);
        this.github.reset();
        return this.githubCard(data);
      case "stripe":
        return this.stripeCard(data, now);
      case "notion":
        return this.notionCard(list(data.pages), now);
      case "calcom":
        return this.calcomCard(list(data.bookings));
      case "spotify":
        return this.controller.spotify.build();
      default:
        return this.statusCard(pill, record);
    }
  }

  statusCard(pill, record) {
    const entry = catalogEntry(pill.id);
    const [label, color] = statusLine(entry, record, store.settings);
    const name = pill.id === "integration_claude" ? "VS Code" : String(pill.name ?? entry?.name ?? "");
    const actions = [];
    const openName = tr("Open {name}", { name: entry?.name ?? name });
    if (pill.id === "integration_claude") actions.push(button("svc-action", tr("Open Visual Studio Code"), () => this.controller.opened(bridge.openInVSCode(pill.sessionCwd ?? null))));
    else if (pill.id === "agent_claude-desktop") actions.push(button("svc-action", tr("Open Claude"), () => bridge.openClaudeDesktop()));
    else if (pill.id === "integration_n8n") actions.push(button("svc-action", openName, () => bridge.openN8n()));
    else if (SERVICE_PAGES[pill.id]) actions.push(button("svc-action", openName, () => bridge.openUrl(SERVICE_PAGES[pill.id])));
    if (entry && !isSoon(entry.id) && entry.connect.kind !== "none") {
      const hooks = entry.connect.kind === "hooks";
      if (record && record.configured) {
        if (hooks || entry.category !== "ai")
          actions.push(button("svc-action", tr("Refresh"), () => (hooks ? this.controller.refreshHookStatus() : bridge.refreshIntegration(pill.id))));
      } else {
        actions.push(button("svc-action", tr("Settings…"), () => bridge.openSettingsWindow()));
      }
    }
    return [
      header(pill.color, name, entry ? tr(String(entry.subtitle)) : ""),
      el("div", { class: "svc-status" }, dot(color, 7), el("span", { class: "svc-status-text", text: label, style: "color: " + color })),
      el("div", { class: "svc-actions" }, actions),
    ];
  }

  vercelCard(deployments, now) {
    const rows = deployments.slice(0, 3).map((d, i) => {
      const color = d.state === "READY" ? GREEN : RED;
      const node = row(color, cell("svc-main", text(d.projectName)), cell("svc-age", relativeAge(d.createdAt, now)));
      if (i === 0) {
        node.classList.add("tinted");
        node.style.background = color + "22";
        node.append(button("svc-details", tr("Details"), () => this.openDetail(true)));
      }
      return node;
    });
    return [header("#7C5CFF", "Vercel", tr("Deployments")), el("div", { class: "svc-rows" }, rows)];
  }

  vercelDetail(d, now) {
    if (!d) return this.vercelCard([], now);
    const color = d.state === "READY" ? GREEN : RED;
    const badge = d.state === "READY" ? tr("Ready") : d.state === "CANCELED" ? tr("Canceled") : tr("Error");
    const age = relativeAge(d.createdAt, now);
    const branch = [text(d.branch), age ? tr("{time} ago", { time: age }) : ""].filter(Boolean).join(" · ");
    const address = text(d.url);
    return [
      el(
        "div",
        { class: "svc-head" },
        button("svc-back", "‹", () => this.openDetail(false)),
        dot(color, 8),
        el("span", { class: "svc-name", text: text(d.projectName) || tr("Deployment") }),
        el("span", { class: "svc-badge", text: badge, style: "color: " + color }),
      ),
      el("div", { class: "svc-commit", dir: "auto", text: text(d.commitMessage) }),
      el("div", { class: "svc-branch", text: branch }),
      address ? button("svc-link", address, () => bridge.openUrl("https://" + address)) : null,
    ].filter(Boolean);
  }

  resendCard(data, now) {
    const total = Number.isInteger(data.total) ? data.total : null;
    const extra = total === null ? [] : [el("span", { class: "svc-count", text: String(total) }), el("i", { class: "svc-pulse" })];
    const rows = list(data.emails)
      .slice(0, 3)
      .map((m, i) => {
        const first = Array.isArray(m.to) && typeof m.to[0] === "string" ? m.to[0] : "";
        const who = first ? first.split("@")[0] : "?";
        const cells = [cell("svc-main", who), cell("svc-age", relativeAge(m.createdAt, now))];
        if (i === 0) cells.push(cell("svc-subject", text(m.subject)));
        return row(m.lastEvent === "delivered" ? GREEN : RED, ...cells);
      });
    return [header(GREEN, "Resend", tr("Emails"), ...extra), el("div", { class: "svc-rows" }, rows)];
  }

  githubCard(data) {
    const stars = Number(data.totalStars) || 0;
    const shown = stars >= 1000 ? (stars / 1000).toFixed(1) + "k" : String(stars);
    return [
      header(RED, "GitHub", tr("Overview")),
      el("div", { class: "svc-rows" }, el("div", { class: "svc-row" }, el("span", { class: "svc-star", text: "★", style: "color: #F5A524" }), cell("svc-main", tr("Total stars")), cell("svc-value", shown)), el("div", { class: "svc-row" }, cell("svc-main", tr("Repositories")), cell("svc-value", String(Number(data.totalRepos) || 0)))),
    ];
  }

  stripeCard(data, now) {
    const currency = (typeof data.currency === "string" && data.currency ? data.currency : "eur").toUpperCase();
    const rows = list(data.payments).map((p) =>
      row(p.status === "succeeded" ? GREEN : RED, cell("svc-main", text(p.description) || tr("Payment")), el("span", { class: "svc-amount", text: "+" + money(p.amount, p.currency ?? currency), style: "color: " + GREEN }), cell("svc-age", relativeAge(p.createdAt, now))),
    );
    return [header("#0570DE", "Stripe", tr("Payments")), el("div", { class: "svc-balance", text: money(data.balance, currency) + " " + currency }), el("div", { class: "svc-rows" }, rows)];
  }

  notionCard(pages, now) {
    const rows = pages.slice(0, 3).map((p) => {
      const node = el("div", { class: "svc-row svc-page" }, cell("svc-emoji", text(p.emoji) || "📄"), cell("svc-main", text(p.title) || tr("Untitled")), cell("svc-age", relativeAge(p.lastEditedAt, now)));
      node.addEventListener("click", () => {
        if (typeof p.url === "string" && p.url) bridge.openUrl(p.url);
      });
      return node;
    });
    return [header("#E8E8E8", "Notion", tr("Recent")), el("div", { class: "svc-rows" }, rows)];
  }

  calcomCard(bookings) {
    const sorted = bookings
      .map((b) => ({ b, at: timeOf(b.start) }))
      .sort((x, y) => (x.at ?? Infinity) - (y.at ?? Infinity))
      .slice(0, 3);
    const language = getLanguage();
    const day = new Intl.DateTimeFormat(language, { day: "2-digit", month: "2-digit" });
    const time = new Intl.DateTimeFormat(language, { hour: "2-digit", minute: "2-digit" });
    const rows = sorted.map(({ b, at }) =>
      el("div", { class: "svc-row" }, cell("svc-when", at === null ? "" : day.format(at) + " " + time.format(at)), cell("svc-main", text(b.title) || tr("Meeting"))),
    );
    const body = rows.length ? el("div", { class: "svc-rows" }, rows) : el("div", { class: "svc-empty", text: tr("No calls scheduled") });
    return [header("#C9956A", "Cal.com", tr("Schedule")), body];
  }

  n8nCard(pill) {
    const ok = pill.state === "finished";
    const first = typeof pill.steps[0] === "string" && pill.steps[0] ? pill.steps[0] : tr("Workflow");
    const color = ok ? GREEN : RED;
    if (!this.detail) {
      const run = button("svc-run", first, () => this.openDetail(true));
      run.style.background = color;
      return [header("#F29B38", "n8n", tr("Workflow")), run];
    }
    const second = typeof pill.steps[1] === "string" ? pill.steps[1] : null;
    return [
      el("div", { class: "svc-head" }, button("svc-back", "‹", () => this.openDetail(false)), el("span", { class: "svc-name", text: first }), el("span", { class: "svc-badge", text: ok ? tr("Success") : tr("Failed"), style: "color: " + color })),
      second !== null ? el("pre", { class: "svc-pre", text: second }) : el("div", { class: "svc-note", text: ok ? tr("Completed successfully.") : tr("No error details available.") }),
    ];
  }
}
