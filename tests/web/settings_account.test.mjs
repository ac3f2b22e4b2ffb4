// The Account page of the settings window in Chromium over the recorded shell: signing in and out,
// a build without sign-in, a failed sign-in's text, "account-expired", and the AI plans.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness } from "./harness.mjs";
import { withSettings } from "./settings_support.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const OUT = { signedIn: false, name: "", email: "", picture: "", configured: true };
const IN = { signedIn: true, name: "Ada", email: "ada@x.test", picture: "", configured: true };
const onAccount = (answers, settings = {}) => ({ settings, storage: { "pimu.settings.page": "account" }, answers });

const section = (s) =>
  s.page.evaluate(() => {
    const card = document.querySelector(".page-body[data-page=account] section");
    const button = card.querySelector(".account-rows button");
    return {
      rows: [...card.querySelectorAll(".account-rows .row label")].map((n) => n.textContent),
      button: button && { text: button.textContent, disabled: button.disabled },
      hint: card.querySelector(".account-rows .hint")?.textContent ?? null,
      message: card.querySelector(".account-message")?.textContent ?? "",
    };
  });

test("signed out: the sign-in waits for Google, then the section shows the account; signing out", async () => {
  await withSettings(harness, onAccount({ account_status: { ok: OUT }, account_sign_in: { hold: true } }), async (s) => {
    assert.deepEqual(await s.visiblePages(), ["account"]);
    assert.deepEqual(await s.text(".page-body[data-page=account] .subtitle"), ["Your Google sign-in and AI plans"]);
    await s.until(() => document.querySelector(".account-rows button"));
    assert.deepEqual(await section(s), {
      rows: ["Google account"],
      button: { text: "Sign in with Google", disabled: false },
      hint: "Sign in to hear Pimu's natural voice. Your browser opens Google's own sign-in page.",
      message: "",
    });
    await s.page.click(".account-rows button");
    assert.deepEqual((await section(s)).button, { text: "Waiting for Google…", disabled: true });
    await s.answer("account_status", { ok: IN });
    await s.page.evaluate(() => __shellRecord.settle("account_sign_in", { ok: { signedIn: true } }));
    await s.until(() => document.querySelector(".account-rows label")?.textContent === "Ada");
    const shown = await section(s);
    assert.deepEqual(shown.button, { text: "Sign out", disabled: false });
    assert.match(shown.hint, /^Signed in as ada@x\.test\. /);

    await s.answer("account_status", { ok: OUT });
    await s.page.click(".account-rows button");
    await s.until(() => document.querySelector(".account-rows label")?.textContent === "Google account");
    assert.equal((await s.calls("account_sign_out")).length, 1);
  });
});

test("a failed sign-in shows the back end's text and the button comes back; a build without sign-in", async () => {
  await withSettings(harness, onAccount({ account_status: { ok: OUT }, account_sign_in: { fail: "Sign-in took too long." } }), async (s) => {
    await s.until(() => document.querySelector(".account-rows button"));
    await s.page.click(".account-rows button");
    await s.until(() => document.querySelector(".account-message").textContent !== "");
    await s.until(() => !document.querySelector(".account-rows button").disabled);
    const shown = await section(s);
    assert.equal(shown.message, "Sign-in took too long.");
    assert.deepEqual(shown.button, { text: "Sign in with Google", disabled: false });
  });
  await withSettings(harness, onAccount({ account_status: { ok: { ...OUT, configured: false } } }), async (s) => {
    await s.until(() => document.querySelector(".account-rows button"));
    const shown = await section(s);
    assert.deepEqual(shown.button, { text: "Sign in with Google", disabled: true });
    assert.equal(shown.hint, "Sign-in isn't set up in this build yet.");
  });
});

test("account-expired redraws the section as signed out", async () => {
  await withSettings(harness, onAccount({ account_status: { ok: IN } }), async (s) => {
    await s.until(() => document.querySelector(".account-rows label")?.textContent === "Ada");
    await s.answer("account_status", { ok: OUT });
    await s.fire("account-expired", null);
    await s.until(() => document.querySelector(".account-rows label")?.textContent === "Google account");
  });
});

test("AI plans: the provider in use is marked; choosing the other saves it, then reloads", async () => {
  const answers = { account_status: { ok: OUT }, save_settings: { hold: true } };
  await withSettings(harness, onAccount(answers, { chatProvider: "claude-code" }), async (s) => {
    const plans = () =>
      s.page.evaluate(() =>
        [...document.querySelectorAll(".page-body[data-page=account] section:nth-of-type(2) .row")].map((r) => [r.querySelector("label").textContent, r.querySelector("button").textContent, r.querySelector("button").disabled]),
      );
    assert.deepEqual(await plans(), [
      ["Claude (your plan)", "In use", true],
      ["Codex (your ChatGPT plan)", "Use for chat", false],
    ]);
    await s.page.evaluate(() => (window.__beforeReload = true));
    await s.page.click(".page-body[data-page=account] section:nth-of-type(2) .row:nth-of-type(2) button");
    await s.until(() => __shellRecord.calls.some((c) => c.command === "save_settings"));
    assert.equal((await s.saved()).chatProvider, "codex");
    // The document reloads only once the save has returned.
    assert.equal(await s.page.evaluate(() => window.__beforeReload), true);
    await s.page.evaluate(() => __shellRecord.settle("save_settings", { ok: null }));
    await s.page.waitForFunction(() => window.__beforeReload === undefined, null, { polling: 20, timeout: 10_000 });
  });
});
