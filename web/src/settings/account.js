// The Account page: the browser sign-in that the cloud voice needs, and the choice of a chat plan the
// user already pays for (Claude Code or Codex on this computer).
import { bridge } from "../bridge.js";
import { markKey, tr } from "../i18n.js";
import { el } from "../shortcuts.js";
import { button, fill, hint, notice, row, section } from "./controls.js";
import { isRecord, saveWorkingSettings, state, stripErrorPrefix } from "./state.js";

const PLANS = [
  {
    provider: "claude-code",
    label: markKey("Claude (your plan)"),
    hint: markKey("Chat with your own Claude Pro or Max plan, through Claude Code on this computer. Not signed in? Run “claude” in a terminal once."),
  },
  {
    provider: "codex",
    label: markKey("Codex (your ChatGPT plan)"),
    hint: markKey("Chat with your own ChatGPT plan, through Codex on this computer. Not signed in? Run “codex login” in a terminal once."),
  },
];

// The shown section's redraw; "account-expired" is followed once for every rebuild of the page.
let redrawShown = null;
let followingExpiry = false;

// The "Account" section, redrawn from account_status after each attempt, sign-out and expiry.
function accountSection() {
  const rows = el("div", { class: "account-rows" });
  const message = el("div", { class: "account-message" }); // kept across redraws
  const node = section(tr("Account"), rows, message);

  async function redraw() {
    const answer = await bridge.accountStatus();
    const status = isRecord(answer) ? answer : { signedIn: false, name: "", email: "", picture: "", configured: false };
    if (status.signedIn === true) {
      const who = String(status.name || status.email || "");
      fill(
        rows,
        row(who, button(tr("Sign out"), async () => {
          try {
            await bridge.accountSignOut();
          } catch {
            // A failed sign-out leaves the account; the redraw shows it.
          }
          await redraw();
        })),
        hint(tr("Signed in as {0}. Pimu speaks with its natural cloud voice.", { 0: String(status.email ?? "") })),
      );
      return;
    }
    const configured = status.configured === true;
    const signIn = button(tr("Sign in with Google"), async () => {
      fill(message);
      signIn.disabled = true;
      signIn.textContent = tr("Waiting for Google…");
      try {
        await bridge.accountSignIn();
      } catch (error) {
        fill(message, notice("err", stripErrorPrefix(error)));
      }
      await redraw();
    }, "primary");
    signIn.disabled = !configured;
    fill(
      rows,
      row(tr("Google account"), signIn),
      hint(configured ? tr("Sign in to hear Pimu's natural voice. Your browser opens Google's own sign-in page.") : tr("Sign-in isn't set up in this build yet.")),
    );
  }

  redrawShown = redraw;
  if (!followingExpiry) {
    followingExpiry = true;
    bridge.onAccountExpired(() => redrawShown?.());
  }
  redraw();
  return node;
}

// "AI plans": use Claude Code or Codex for chat; the settings document reloads after the save.
function plansSection() {
  const w = state.working;
  const rows = PLANS.map((plan) => {
    const inUse = w.chatProvider === plan.provider;
    const use = button(inUse ? tr("In use") : tr("Use for chat"), async () => {
      w.chatProvider = plan.provider;
      await saveWorkingSettings();
      location.reload();
    });
    use.disabled = inUse;
    return [row(tr(plan.label), use), hint(tr(plan.hint))];
  });
  return section(tr("AI plans"), ...rows.flat(), hint(tr("Or use an API key from Anthropic, OpenAI or OpenRouter under Pimu AI.")));
}

export function accountPage() {
  return [accountSection(), plansSection()];
}
