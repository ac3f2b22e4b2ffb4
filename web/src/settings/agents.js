// The Coding agents page: the Claude Code hooks, the other agents' hooks and the plan-usage relay.
// Every change to another program's file is shown as a diff first and written only after a backup.
import { bridge } from "../bridge.js";
import { markKey, tr } from "../i18n.js";
import { clear, el } from "../shortcuts.js";
import { button, diffView, fill, hint, notice, row, statusDot, switchControl } from "./controls.js";
import { isRecord, saveWorkingSettings, state, stripErrorPrefix } from "./state.js";

export const Timing = { afterDoneMs: 2600 };

// The two kinds of change the Claude Code settings file takes.
export const KINDS = {
  hooks: {
    preview: (install) => bridge.hooksPreview(install),
    apply: (install, fingerprint) => bridge.hooksApply(install, fingerprint),
    before: [markKey("This removes Nimbar's entries only. Your own hooks are left untouched."), markKey("This is exactly what will change in your settings.json. Your own hooks are left untouched.")],
    done: [markKey("Done. Open a new Claude Code session to pick the hooks up."), markKey("Done. Previous settings saved as {backup}. Open a new Claude Code session to pick the hooks up.")],
  },
  statusLine: {
    preview: (install) => bridge.statusLinePreview(install),
    apply: (install, fingerprint) => bridge.statusLineApply(install, fingerprint),
    before: [markKey("This puts your previous status line back, or removes the entry if there was none."), markKey("This is exactly what will change: only the status line. If you already have one it keeps working, Nimbar's relay runs it for you.")],
    done: [markKey("Done. The numbers appear after the next reply of a Claude Code session."), markKey("Done. Previous settings saved as {backup}. The numbers appear after the next reply of a Claude Code session.")],
  },
};

// A path shown whole, with a break opportunity after each slash: a long one wraps between its
// folders rather than inside a name.
function pathText(cls, path) {
  const node = el(cls === "path" ? "span" : "p", { class: cls, dir: "ltr" });
  String(path ?? "")
    .split(/(?<=\/)/)
    .forEach((piece, i) => node.append(...(i ? [el("wbr", {}), piece] : [piece])));
  return node;
}

function backupLine(backup, none) {
  return el("p", { class: "hint backup", dir: "auto", text: backup ? tr("Backup → {path}", { path: backup }) : none });
}

// Shows a change to another program's file, then writes it once confirmed: `change` gives the
// preview ({diff, backup, fingerprint}), applies it with the fingerprint, and names its texts.
// `back` returns to the section; `after` runs a while after the done notice.
async function showChange(container, change, install, back, after) {
  let preview;
  try {
    preview = await change.preview();
  } catch (error) {
    container.replaceChildren(notice("err", stripErrorPrefix(error)), button(tr("Back"), back));
    return;
  }
  const confirm = button(install ? tr("Back up and write") : tr("Back up and remove"), null, install ? "primary" : "danger");
  const errors = el("div", { class: "messages" });
  confirm.addEventListener("click", async () => {
    confirm.disabled = true;
    try {
      const answer = await change.apply(preview?.fingerprint ?? "");
      container.replaceChildren(notice("ok", change.done(answer)));
      setTimeout(after, Timing.afterDoneMs);
    } catch (error) {
      confirm.disabled = false;
      errors.replaceChildren(notice("err", tr("Could not write: {error}", { error: stripErrorPrefix(error) })));
    }
  });
  container.replaceChildren(
    hint(change.before),
    diffView(preview?.diff ?? ""),
    backupLine(preview?.backup, change.noBackup),
    el("div", { class: "row buttons" }, confirm, button(tr("Cancel"), back)),
    errors,
  );
}

// The Claude Code settings file's two kinds of change, shown and written as above.
export function previewAndApply(container, kind, install, back, after) {
  const k = KINDS[kind];
  return showChange(
    container,
    {
      preview: () => k.preview(install),
      apply: (fingerprint) => k.apply(install, fingerprint),
      before: tr(k.before[install ? 1 : 0]),
      noBackup: tr("No settings.json yet — nothing to back up."),
      done: (backup) => (backup ? tr(k.done[1], { backup: String(backup) }) : tr(k.done[0])),
    },
    install,
    back,
    after,
  );
}

async function refreshHooks() {
  const fresh = await bridge.hooksStatus();
  if (isRecord(fresh)) Object.assign(state.hooks, fresh);
}

function claudeCodeSection() {
  const card = el("section", { class: "card", "data-section": "claude-code" });
  const draw = () => {
    const h = state.hooks;
    const ready = h.hookReady === true;
    const run = (install) =>
      previewAndApply(card, "hooks", install, draw, async () => {
        await refreshHooks();
        draw();
      });
    const main = button(h.installed ? tr("Reinstall hooks…") : tr("Install hooks…"), () => run(true), "primary");
    if (!ready) {
      main.disabled = true;
      main.title = tr("The relay isn't installed yet.");
    }
    fill(
      card,
      el("h2", {}, statusDot(h.installed === true), " Claude Code"),
      hint(
        h.installed
          ? tr("Nimbar is hooked into your Claude Code sessions. Tool calls, questions and permission requests show up in the island, and you can answer them there.")
          : tr("Install the hooks to see your Claude Code sessions in the island and approve permissions without leaving what you are doing."),
      ),
      row("settings.json", pathText("path", h.settingsPath || "")),
      row(tr("Relay"), pathText("path", h.hookPath || ""), statusDot(ready)),
      ready ? null : notice("warn", tr("The relay program is not in place yet. Restarting Nimbar should put it there.")),
      el("div", { class: "row buttons" }, main, h.installed ? button(tr("Uninstall hooks…"), () => run(false), "danger") : null),
    );
  };
  draw();
  return card;
}

function agentBlock(agent) {
  const box = el("div", { class: "agent", "data-agent": agent.id });
  const draw = () => {
    const install = button(agent.installed ? tr("Reinstall…") : tr("Install…"), () => change(true), "primary");
    if (agent.hookReady === false) {
      install.disabled = true;
      install.title = tr("The relay isn't installed yet. Restart Nimbar.");
    }
    box.replaceChildren(
      el(
        "div",
        { class: "row" },
        el("label", {}, statusDot(agent.installed === true), " " + String(agent.name ?? agent.id)),
        el("span", { class: "hint", text: agent.approvals ? tr("Sessions, and Allow / Deny from the island") : tr("Sessions — approvals stay in the agent") }),
        install,
        agent.installed ? button(tr("Uninstall…"), () => change(false), "danger") : null,
      ),
      pathText("hint path", agent.path),
    );
  };
  const change = (install) => {
    const name = String(agent.name ?? agent.id);
    showChange(
      box,
      {
        preview: () => bridge.agentHooksPreview(agent.id, install),
        apply: (fingerprint) => bridge.agentHooksApply(agent.id, install, fingerprint),
        before: install ? tr("This is exactly what changes for {name}. Nothing else is touched.", { name }) : tr("This removes Nimbar's entries only. Everything else stays."),
        noBackup: tr("No existing file — nothing to back up."),
        done: (answer) => {
          const paths = String(answer ?? "").split("\n").filter((l) => l !== "");
          const text = paths.length ? tr("Done. Previous version saved as {paths}.", { paths: paths.join(", ") }) : tr("Done.");
          return install && agent.note ? text + " " + agent.note : text;
        },
      },
      install,
      draw,
      async () => {
        const list = await bridge.agentHooksList();
        const fresh = Array.isArray(list) ? list.find((a) => a && a.id === agent.id) : null;
        if (fresh) {
          const at = state.agents.indexOf(agent);
          if (at >= 0) state.agents[at] = fresh;
          agent = fresh;
        }
        draw();
      },
    );
  };
  draw();
  return box;
}

function agentsSection() {
  const list = state.agents;
  const body =
    !Array.isArray(list) || list.length === 0 ? [notice("err", tr("Nimbar could not list the agents."))] : list.filter((a) => isRecord(a)).map(agentBlock);
  return el(
    "section",
    { class: "card" },
    el("h2", { text: tr("Agents") }),
    hint(tr("Show other coding agents in the island. Nimbar adds its entries to each agent's own config: you see the exact change and where the backup goes before anything is written, and uninstalling removes only what Nimbar added.")),
    ...body,
  );
}

// The coding tools' own names, the same in every language.
const TOOL_NAMES = { claude: "Claude Code", codex: "Codex" };

function planSection() {
  const card = el("section", { class: "card", "data-section": "plan" });
  const w = state.working;
  const refresh = async () => {
    await refreshHooks();
    w.planRelayInstalled = state.hooks.planRelayInstalled === true;
    if (!w.planRelayInstalled) w.showPlanInNotch = false;
    draw();
  };
  const draw = () => {
    const installed = state.hooks.planRelayInstalled === true;
    const planSwitch = switchControl(w.showPlanInNotch === true, (on) => {
      if (!on) {
        w.showPlanInNotch = false;
        saveWorkingSettings();
      } else if (installed) {
        w.showPlanInNotch = true;
        saveWorkingSettings();
      } else {
        previewAndApply(card, "statusLine", true, refresh, async () => {
          w.planRelayInstalled = true;
          w.showPlanInNotch = true;
          await saveWorkingSettings();
          refresh();
        });
      }
    });
    const relayButton = installed
      ? button(tr("Uninstall relay…"), () => previewAndApply(card, "statusLine", false, draw, refresh), "danger")
      : button(tr("Install relay…"), () => previewAndApply(card, "statusLine", true, draw, refresh), "primary");
    card.replaceChildren(
      el("h2", { text: tr("Plan usage") }),
      // Two tools, each under its own name, so that Codex's text never reads as part of Claude's relay.
      el("h3", { class: "plan-tool", text: TOOL_NAMES.claude }),
      hint(tr("Shows your Claude plan usage (5-hour and weekly limits) in the island's header. Nimbar adds a status line relay in ~/.claude/settings.json. If you already have a status line, it keeps working as before. Pro and Max plans only.")),
      hint(tr("The numbers come from the Claude Code command-line tool. The Claude desktop app does not report them, so the gauge stays empty if you only use the desktop app.")),
      row(tr("Show in the island"), planSwitch),
      row(tr("Relay"), statusDot(installed), el("span", { class: "relay-state", text: installed ? tr("installed") : tr("not installed") }), relayButton),
      el("h3", { class: "plan-tool", text: TOOL_NAMES.codex }),
      hint(tr("Shows your Codex plan usage (weekly limit and free resets left) in the island's header. Nimbar asks the Codex CLI (codex app-server) when the pill shows; nothing is installed. Codex must be signed in with ChatGPT.")),
      row(tr("Show Codex plan in the island"), switchControl(w.showCodexPlanInNotch === true, (on) => {
        w.showCodexPlanInNotch = on;
        saveWorkingSettings();
      })),
    );
  };
  draw();
  return card;
}

export function agentsPage() {
  return [claudeCodeSection(), agentsSection(), planSection()];
}
