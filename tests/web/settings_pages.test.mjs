// The Pills, Integrations and Shortcuts pages of the settings window in Chromium over the recorded
// shell: the slot limit, states and colour palette of the pills, the integrations' switches and
// keys, and recording shortcuts with the desktop's report.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness } from "./harness.mjs";
import { withSettings } from "./settings_support.mjs";

const harness = new Harness();
before(() => harness.start());
after(() => harness.stop());

const FOUR = ["ai_pimu", "integration_resend", "integration_n8n", "integration_vercel"];
const pills = (id) => ({ storage: { "pimu.settings.page": id } });

// ---- Pills ----

test("pills: counter, states and the slot limit", async () => {
  await withSettings(
    harness,
    {
      ...pills("pills"),
      settings: { activeIntegrations: FOUR, ollamaUrl: "" },
      answers: { agent_hooks_status: { ok: { agent_cursor: true } }, secret_present: { byArg: "key", plans: { "google-api-key": { ok: true } } } },
    },
    async (s) => {
      const rows = () =>
        s.page.evaluate(() =>
          Object.fromEntries(
            [...document.querySelectorAll(".pill-list .pill")].map((r) => [
              r.dataset.pill,
              { state: r.querySelector(".state").textContent, full: r.classList.contains("full"), on: r.querySelector(".switch")?.classList.contains("on") ?? null, disabled: r.querySelector(".switch")?.disabled ?? null },
            ]),
          ),
        );
      const r = await rows();
      assert.equal(await s.page.textContent(".pill-list .slots"), "4/4 slots in use — the main tool doesn't take one.");
      assert.ok(await s.page.evaluate(() => document.querySelector(".pill-list .slots").classList.contains("full")));
      const cases = [
        ["integration_claude", { state: "Main", full: false, on: null, disabled: null }],
        ["agent_cursor", { state: "", full: true, on: false, disabled: true }],
        ["agent_codex", { state: "Hooks not installed", full: true, on: false, disabled: true }],
        ["ai_anthropic", { state: "Key not configured", full: true, on: false, disabled: true }],
        ["ai_google", { state: "", full: true, on: false, disabled: true }],
        ["ai_ollama", { state: "Not connected", full: true, on: false, disabled: true }],
        ["ai_pimu", { state: "", full: false, on: true, disabled: false }],
      ];
      for (const [id, expected] of cases) assert.deepEqual(r[id], expected, id);
      // Services are not on this page, and pills Linux cannot show are absent.
      assert.equal(r.integration_resend, undefined);
      assert.equal(r["agent_claude-desktop"], undefined);
      assert.deepEqual(await s.text(".pill-list h3"), ["Where you code", "Agents", "AI for the chat"]);
      // Removing one frees a slot for the rest.
      await s.page.click('.pill[data-pill="ai_pimu"] .switch');
      assert.deepEqual((await s.saved()).activeIntegrations, FOUR.slice(1));
      assert.equal(await s.page.evaluate(() => document.querySelector('.pill[data-pill="agent_codex"] .switch').disabled), false);
      assert.equal(await s.page.textContent(".pill-list .slots"), "3/4 slots in use — the main tool doesn't take one.");
      // The main tool menu moves a pill out of the list.
      await s.page.click('.pill[data-pill="agent_codex"] .switch');
      await s.page.selectOption(".pill-list select", "agent_codex");
      const saved = await s.saved();
      assert.equal(saved.mainPill, "agent_codex");
      assert.deepEqual(saved.activeIntegrations, FOUR.slice(1));
    },
  );
});

test("the colour palette opens under its dot, inside the window, and closes as it should", async () => {
  await withSettings(harness, { ...pills("pills"), settings: { pillColors: { agent_cursor: "#F4505E" } } }, async (s) => {
    const open = () => s.page.evaluate(() => document.querySelectorAll(".palette").length);
    const dot = s.page.locator('.pill[data-pill="agent_cursor"] .color-dot');
    await dot.click();
    const placed = await s.page.evaluate(() => {
      const d = document.querySelector('.pill[data-pill="agent_cursor"] .color-dot').getBoundingClientRect();
      const p = document.querySelector(".palette").getBoundingClientRect();
      return { left: p.left, expectLeft: Math.max(8, Math.min(d.left - 10, innerWidth - p.width - 8)), top: p.top, expectTop: d.bottom + 8, focused: document.activeElement.dataset.color, swatches: document.querySelectorAll(".palette .swatch").length, def: !!document.querySelector(".palette .default") };
    });
    assert.equal(Math.round(placed.left), Math.round(placed.expectLeft));
    assert.equal(Math.round(placed.top), Math.round(placed.expectTop));
    assert.deepEqual([placed.focused, placed.swatches, placed.def], ["#F4505E", 10, true]);
    // Opening another closes the first.
    await s.page.click('.pill[data-pill="agent_codex"] .color-dot');
    assert.equal(await open(), 1);
    assert.equal(await s.page.evaluate(() => !!document.querySelector(".palette .default")), false);
    // Escape gives the focus back to the dot.
    await s.page.keyboard.press("Escape");
    assert.equal(await open(), 0);
    assert.equal(await s.page.evaluate(() => document.activeElement.dataset.pill), "agent_codex");
    // A press outside closes; a resize closes.
    await dot.click();
    await s.page.mouse.click(600, 20);
    assert.equal(await open(), 0);
    await dot.click();
    await s.page.setViewportSize({ width: 880, height: 600 });
    await s.until(() => document.querySelectorAll(".palette").length === 0);
    // Enter opens; a swatch stores and repaints; Default removes the override.
    await dot.focus();
    await s.page.keyboard.press("Enter");
    await s.page.click('.palette .swatch[data-color="#4ADE80"]');
    assert.deepEqual((await s.saved()).pillColors, { agent_cursor: "#4ADE80" });
    assert.equal(await dot.evaluate((d) => getComputedStyle(d).backgroundColor), "rgb(74, 222, 128)");
    await dot.click();
    await s.page.click(".palette .default");
    assert.deepEqual((await s.saved()).pillColors, {});
    assert.equal(await open(), 0);
  });
});

test("a palette near the window's edge stays 8 points inside it", async () => {
  await withSettings(harness, { ...pills("integrations") }, async (s) => {
    await s.page.setViewportSize({ width: 480, height: 600 });
    await s.page.evaluate(() => (document.querySelector(".main").scrollTop = 0));
    await s.page.click('.service[data-pill="integration_stripe"] .color-dot');
    const box = await s.page.evaluate(() => {
      const p = document.querySelector(".palette").getBoundingClientRect();
      return { left: p.left, right: p.right };
    });
    assert.ok(box.left >= 8 && box.right <= 480 - 8 + 0.5, JSON.stringify(box));
  });
});

// ---- Integrations ----

test("integrations: rows, keys saved trimmed, empty removes, failures paint amber", async () => {
  await withSettings(
    harness,
    {
      ...pills("integrations"),
      settings: { activeIntegrations: FOUR },
      answers: { secret_present: { byArg: "key", plans: { "n8n-url": { ok: true } } }, spotify_installed: { ok: false } },
    },
    async (s) => {
      const services = await s.page.evaluate(() => [...document.querySelectorAll(".service")].map((x) => x.dataset.pill));
      assert.deepEqual(services, ["integration_stripe", "integration_github", "integration_vercel", "integration_n8n", "integration_resend", "integration_notion", "integration_calcom", "integration_spotify"]);
      assert.equal(await s.page.textContent(".page-body[data-page=integrations] .slots"), "Pick up to 4 pills to show next to Pimu — 4/4 in use. Keys are stored in the login keyring.");
      await s.until(() => [...document.querySelectorAll('.service[data-pill="integration_spotify"] .hint')].some((h) => h.textContent === "Not installed"));
      const urlRow = '.row[data-secret="n8n-url"]';
      assert.equal(await s.page.getAttribute(`${urlRow} input`, "placeholder"), "••••••••  (stored)");
      assert.equal(await s.page.getAttribute(`${urlRow} input`, "type"), "text");
      assert.equal(await s.page.getAttribute('.row[data-secret="stripe-api-key"] input', "type"), "password");
      // Saving an empty address removes the secret and turns its dot red.
      await s.page.click(`${urlRow} button`);
      await s.until((r) => document.querySelector(r + " .dot").dataset.color === "#f4505e", urlRow);
      assert.equal(await s.page.getAttribute(`${urlRow} input`, "placeholder"), "https://n8n.example.com");
      // A key is trimmed; the field empties and shows it stored.
      await s.page.fill('.row[data-secret="github-token"] input', "  ghp_abc  ");
      await s.page.click('.row[data-secret="github-token"] button');
      await s.until(() => document.querySelector('.row[data-secret="github-token"] .dot').dataset.color === "#22c55e");
      assert.deepEqual(await s.calls("secret_set"), [
        { key: "n8n-url", value: "" },
        { key: "github-token", value: "ghp_abc" },
      ]);
      assert.equal(await s.page.inputValue('.row[data-secret="github-token"] input'), "");
      // A failed save paints amber and changes nothing else.
      await s.answer("secret_set", { fail: "keyring locked" });
      await s.page.fill('.row[data-secret="vercel-token"] input', "tok");
      await s.page.click('.row[data-secret="vercel-token"] button');
      await s.until(() => document.querySelector('.row[data-secret="vercel-token"] .dot').dataset.color === "#f5a524");
      assert.equal(await s.page.inputValue('.row[data-secret="vercel-token"] input'), "tok");
      // With four active, a fifth switch stays enabled and a click does nothing.
      const stripe = '.service[data-pill="integration_stripe"] .switch';
      assert.equal(await s.page.evaluate((q) => document.querySelector(q).disabled, stripe), false);
      await s.page.click(stripe);
      assert.equal(await s.page.evaluate((q) => document.querySelector(q).classList.contains("on"), stripe), false);
      assert.equal(await s.saved(), null);
      // Removing one adds nothing on its own and redraws the counters.
      await s.page.click('.service[data-pill="integration_vercel"] .switch');
      assert.deepEqual((await s.saved()).activeIntegrations, ["ai_pimu", "integration_resend", "integration_n8n"]);
      assert.match(await s.page.textContent(".page-body[data-page=integrations] .slots"), /3\/4 in use/);
    },
  );
});

test("integrations: an n8n address over plain http to another machine is warned of, as typed and once saved", async () => {
  await withSettings(harness, { ...pills("integrations"), settings: { activeIntegrations: FOUR } }, async (s) => {
    const urlRow = '.row[data-secret="n8n-url"]';
    const warning = () => s.page.evaluate(() => document.querySelector(".service[data-pill=integration_n8n] .address-note .notice.warn")?.textContent ?? null);
    const cases = [
      ["http://n8n.lan:5678", true],
      ["n8n.example.com", true],
      ["https://n8n.example.com", false],
      ["http://127.0.0.1:5678", false],
      ["http://localhost:5678/", false],
      ["http://[::1]:5678", false],
      ["", false],
    ];
    for (const [address, warned] of cases) {
      await s.page.fill(`${urlRow} input`, address);
      assert.equal(await warning(), warned ? "Warning: the key would be sent unencrypted (http://) to another machine. Use https://, or a server on this computer." : null, address);
    }
    await s.page.fill(`${urlRow} input`, " http://192.168.1.4:5678 ");
    await s.page.click(`${urlRow} button`);
    await s.until(() => document.querySelector('.row[data-secret="n8n-url"] input').value === "");
    assert.notEqual(await warning(), null); // the field is empty, the stored address still warned of
    assert.deepEqual(await s.calls("secret_set"), [{ key: "n8n-url", value: "http://192.168.1.4:5678" }]);
  });
});

test("a change of the pills made elsewhere redraws the Pills page, the counter and the integrations' switches; a click starts from it", async () => {
  await withSettings(harness, { ...pills("integrations"), settings: { activeIntegrations: ["integration_github"] } }, async (s) => {
    const on = (id) => s.page.evaluate((id) => document.querySelector(`.service[data-pill="${id}"] .switch`).classList.contains("on"), id);
    await s.fire("settings-changed", { activeIntegrations: ["integration_stripe"] });
    assert.match(await s.page.textContent(".page-body[data-page=integrations] .slots"), /1\/4 in use/);
    assert.equal(await s.page.textContent(".pill-list .slots"), "1/4 slots in use — the main tool doesn't take one.");
    assert.deepEqual([await on("integration_stripe"), await on("integration_github")], [true, false]);
    // Each click turns the service the other way from the record, and the switch shows what was saved.
    const clicks = [
      ["integration_github", ["integration_stripe", "integration_github"]],
      ["integration_stripe", ["integration_github"]],
    ];
    for (const [id, saved] of clicks) {
      await s.page.click(`.service[data-pill="${id}"] .switch`);
      assert.deepEqual((await s.saved()).activeIntegrations, saved, id);
      assert.equal(await on(id), saved.includes(id), id);
    }
  });
});

// The back end answers every save with "settings-changed" to every window, this one too.
async function echoSave(s) {
  const record = await s.saved();
  if (record) await s.fire("settings-changed", record);
}

test("the keyboard keeps its place when a switch or a colour redraws its list", async () => {
  const cases = [
    // [page, control to focus, keys pressed, the row the focus must stay in]
    ["pills", '.pill[data-pill="agent_codex"] .switch', ["Space"], '.pill[data-pill="agent_codex"] .switch'],
    ["pills", '.pill[data-pill="ai_pimu"] .switch', ["Enter"], '.pill[data-pill="ai_pimu"] .switch'],
    ["pills", '.pill[data-pill="agent_cursor"] .color-dot', ["Enter", "Tab", "Enter"], '.pill[data-pill="agent_cursor"] .color-dot'],
    ["shortcuts", ".shortcut .switch", ["Space"], ".shortcut .switch"],
  ];
  for (const [page, control, keys, expected] of cases) {
    await withSettings(harness, { ...pills(page), settings: { activeIntegrations: ["ai_pimu"] } }, async (s) => {
      await s.page.focus(control);
      for (const key of keys) await s.page.keyboard.press(key);
      await s.until(() => __shellRecord.calls.some((c) => c.command === "save_settings"));
      await echoSave(s);
      const focused = await s.page.evaluate((q) => document.activeElement === document.querySelector(q), expected);
      assert.equal(focused, true, `${control} after ${keys.join(" ")}`);
    });
  }
});

test("the store named is the one that holds the keys", async () => {
  await withSettings(harness, { ...pills("integrations"), answers: { secret_store: { ok: "file" } } }, async (s) => {
    assert.match(await s.page.textContent(".page-body[data-page=integrations] .slots"), /Keys are stored in the private secrets file \(readable only by you\)\.$/);
  });
});

// ---- Shortcuts ----

const REPORT = {
  actions: [
    { id: "openChat", status: "active", trigger: "<Ctrl><Alt>space" },
    { id: "goToAlert", status: "inUse" },
    { id: "jumpToTerminal", status: "typesCharacter", typed: "@" },
    { id: "nextPill", status: "refused" },
    { id: "prevPill", status: "invalid" },
    { id: "muteToggle", status: "unsupported" },
  ],
  blocked: null,
  command: "/usr/bin/pimu --shortcut",
  portal: null,
};

function shortcutRows(s) {
  return s.page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll(".shortcut")].map((r) => [
        r.dataset.action,
        [r.querySelector(".keycap").textContent, r.querySelector(".tag")?.textContent ?? null, r.querySelector(".tag")?.className ?? null, r.classList.contains("off")],
      ]),
    ),
  );
}

test("shortcuts: the supported actions with their keys, states and the desktop's report", async () => {
  await withSettings(
    harness,
    { ...pills("shortcuts"), settings: { shortcuts: { desktopToggle: { keys: "Super+Comma", enabled: true }, wardrobeToggle: { keys: "Ctrl+Alt+S", enabled: true } } }, answers: { shortcuts_status: { ok: REPORT } } },
    async (s) => {
      const rows = await shortcutRows(s);
      assert.deepEqual(Object.keys(rows), ["toggleIsland", "openChat", "goToAlert", "jumpToTerminal", "nextPill", "prevPill", "muteToggle", "desktopToggle", "wardrobeToggle"]);
      assert.deepEqual(rows.toggleIsland, ["Ctrl+Alt+N", null, null, true]);
      assert.deepEqual(rows.openChat, ["Ctrl+Alt+Space", "Desktop: <Ctrl><Alt>space", "tag", false]);
      assert.deepEqual(rows.goToAlert.slice(1, 3), ["In use by another app", "tag warn"]);
      assert.deepEqual(rows.jumpToTerminal.slice(1, 3), ["Types “@”", "tag warn"]);
      assert.deepEqual(rows.nextPill.slice(0, 3), ["Ctrl+Alt+→", "Not set by your desktop", "tag warn"]);
      assert.deepEqual(rows.prevPill.slice(1, 3), ["Not a valid shortcut", "tag err"]);
      // Bound twice: both say so, whatever the report says.
      assert.deepEqual(rows.muteToggle.slice(1, 3), ["Used twice", "tag err"]);
      assert.deepEqual(rows.wardrobeToggle.slice(1, 3), ["Used twice", "tag err"]);
      // The fourth modifier is called Super here.
      assert.equal(rows.desktopToggle[0], "Super+,");
      assert.deepEqual(await s.text(".island-keys .keycap"), ["Ctrl+→ / Ctrl+←", "Ctrl+1 – Ctrl+9", "Ctrl+↓ / Ctrl+↑", "Ctrl+O", "Ctrl+E", "Ctrl+Enter", "Ctrl+K", "Ctrl+,", "Ctrl+P", "Esc"]);
      // A report arriving later redraws the list.
      await s.fire("shortcuts-status", { ...REPORT, actions: [{ id: "openChat", status: "inUse" }] });
      assert.equal((await shortcutRows(s)).openChat[1], "In use by another app");
    },
  );
});

test("recording a shortcut: each kind of key press", async () => {
  await withSettings(harness, { ...pills("shortcuts"), settings: { shortcuts: { goToAlert: { keys: "Ctrl+Alt+A", enabled: false } } } }, async (s) => {
    const cap = (id) => s.page.locator(`.shortcut[data-action="${id}"] .keycap`);
    const message = () => s.page.evaluate(() => document.querySelector(".messages .notice")?.textContent ?? null);
    const recording = () => s.page.evaluate(() => !!document.querySelector(".keycap.recording"));

    await cap("openChat").click();
    assert.equal(await cap("openChat").textContent(), "Press keys…");
    assert.deepEqual(await s.calls("shortcuts_suspend"), [{ suspended: true }]);
    await s.page.keyboard.press("Shift+A");
    assert.equal(await message(), "Hold Ctrl, Alt or Super with it.");
    assert.equal(await recording(), true);
    await s.page.keyboard.press("Control+CapsLock");
    assert.equal(await message(), "That key can't be used in a shortcut.");
    await s.page.keyboard.press("Escape");
    assert.equal(await recording(), false);
    assert.deepEqual(await s.calls("shortcuts_suspend"), [{ suspended: true }, { suspended: false }]);
    assert.equal(await s.saved(), null);

    await cap("openChat").click();
    await s.page.keyboard.press("Control+Alt+Shift+K");
    assert.deepEqual((await s.saved()).shortcuts.openChat, { keys: "Ctrl+Alt+Shift+K", enabled: true });
    assert.equal(await cap("openChat").textContent(), "Ctrl+Alt+Shift+K");

    // Backspace removes the keys and keeps the on/off state.
    await s.page.click('.shortcut[data-action="toggleIsland"] .switch');
    await cap("toggleIsland").click();
    await s.page.keyboard.press("Backspace");
    assert.deepEqual((await s.saved()).shortcuts.toggleIsland, { keys: "", enabled: true });
    assert.equal(await cap("toggleIsland").textContent(), "None");

    // A disabled binding's key cap cannot be clicked.
    assert.equal(await cap("goToAlert").isDisabled(), true);

    // Leaving the window ends a recording.
    await cap("nextPill").click();
    await s.page.evaluate(() => window.dispatchEvent(new Event("blur")));
    assert.equal(await recording(), false);

    // Reset to defaults empties the map.
    await s.page.click("text=Reset to defaults");
    assert.deepEqual((await s.saved()).shortcuts, {});
    const rows = await shortcutRows(s);
    assert.equal(rows.openChat[0], "Ctrl+Alt+Space");
    assert.equal(rows.toggleIsland[3], true);
    assert.equal(rows.goToAlert[3], false);
  });
});

test("the report's notices for a portal, a Wayland desktop and no display", async () => {
  const cases = [
    [{ portal: "active" }, "notice ok", "These shortcuts are registered with your desktop.", true],
    [{ portal: "pending" }, "notice ", "Asking your desktop to register the shortcuts.", true],
    [{ blocked: "wayland" }, "notice warn", "Your Wayland desktop doesn't let apps listen for keys", true],
    [{ blocked: "no-display" }, "notice warn", "No display server was found, so global shortcuts are off.", false],
    [{ blocked: "wayland", desktopKeys: { desktop: "sway", lines: ["bindsym Ctrl+Alt+space exec /opt/pimu --shortcut openChat"] } }, "notice warn", "On sway, add these lines to its config", ["bindsym Ctrl+Alt+space exec /opt/pimu --shortcut openChat"]],
  ];
  for (const [extra, cls, start, commands] of cases) {
    await withSettings(harness, { ...pills("shortcuts"), answers: { shortcuts_status: { ok: { actions: [], blocked: null, portal: null, command: "/opt/pimu --shortcut", ...extra } } } }, async (s) => {
      const notes = await s.page.evaluate(() => ({
        notice: [...document.querySelectorAll(".shortcut-notes .notice")].map((n) => [n.className, n.textContent]),
        commands: [...document.querySelectorAll(".shortcut-notes .commands div")].map((d) => d.textContent),
      }));
      assert.equal(notes.notice.length, 1, JSON.stringify(extra));
      assert.equal(notes.notice[0][0], cls);
      assert.ok(notes.notice[0][1].startsWith(start), notes.notice[0][1]);
      if (Array.isArray(commands)) assert.deepEqual(notes.commands, commands);
      else assert.deepEqual(notes.commands, commands ? ["toggleIsland", "openChat", "goToAlert", "jumpToTerminal", "nextPill", "prevPill", "muteToggle", "desktopToggle", "wardrobeToggle"].map((a) => "/opt/pimu --shortcut " + a) : []);
    });
  }
});

// GNOME's own key bindings: offered with the commands they run, added and removed only on a click,
// the report after each saying where they are; a refusal is said on the page.
test("shortcuts on GNOME: added to its key bindings and removed again, each on a click", async () => {
  const gnome = (added) => ({ actions: [], blocked: "wayland", portal: null, command: "/opt/pimu --shortcut", desktopKeys: { desktop: "gnome", lines: [], added } });
  await withSettings(harness, { ...pills("shortcuts"), answers: { shortcuts_status: { ok: gnome(false) }, shortcuts_desktop_add: { ok: null }, shortcuts_desktop_remove: { fail: "Your desktop's keyboard settings could not be changed (the log says why)." } } }, async (s) => {
    const notes = () =>
      s.page.evaluate(() => ({
        notice: [...document.querySelectorAll(".shortcut-notes .notice")].map((n) => [n.className, n.textContent]),
        commands: [...document.querySelectorAll(".shortcut-notes .commands div")].map((d) => d.textContent),
        buttons: [...document.querySelectorAll(".shortcut-notes button")].map((b) => b.textContent),
        messages: [...document.querySelectorAll(".messages .notice")].map((n) => n.textContent),
      }));
    let now = await notes();
    assert.deepEqual(now.notice.map((n) => n[0]), ["notice warn"]);
    assert.ok(now.notice[0][1].startsWith("GNOME sends keys only to the window in front."), now.notice[0][1]);
    assert.ok(now.commands.includes("/opt/pimu --shortcut openChat"), JSON.stringify(now.commands));
    assert.deepEqual(now.buttons, ["Add to GNOME's shortcuts"]);
    assert.deepEqual(await s.calls("shortcuts_desktop_add"), [], "nothing is added unasked");

    await s.page.click(".shortcut-notes button");
    assert.deepEqual(await s.calls("shortcuts_desktop_add"), [{}]);
    await s.fire("shortcuts-status", gnome(true));
    now = await notes();
    assert.deepEqual(now.notice.map((n) => n[0]), ["notice ok"]);
    assert.deepEqual(now.buttons, ["Remove from GNOME's shortcuts"]);

    await s.page.click(".shortcut-notes button");
    assert.deepEqual(await s.calls("shortcuts_desktop_remove"), [{}]);
    await s.page.waitForFunction(() => document.querySelectorAll(".messages .notice").length === 1);
    assert.deepEqual((await notes()).messages, ["Your desktop's keyboard settings could not be changed (the log says why)."]);
  });
});

// ---- Folders ----

test("a folder button says so when no file manager answered, and clears the notice on the next try", async () => {
  const cases = [
    ["privacy", "Show my data folder", "reveal_data_folder", "/home/u/.local/share/Pimu"],
    ["general", "Open sounds folder", "reveal_sounds_folder", "/home/u/.local/share/Pimu/sounds"],
  ];
  for (const [page, label, command, folder] of cases) {
    const said = "No file manager answered. The folder is " + folder;
    await withSettings(harness, { ...pills(page), answers: { [command]: { fail: "Error: " + said } } }, async (s) => {
      const button = `.page-body[data-page="${page}"] button:text-is("${label}")`;
      await s.page.click(button);
      await s.until((text) => [...document.querySelectorAll(".notice.err")].some((n) => n.textContent === text), said);
      assert.deepEqual(await s.calls(command), [{}], page);
      // Answered this time: the notice goes.
      await s.answer(command, { ok: null });
      await s.page.click(button);
      await s.until((p) => document.querySelectorAll(`.page-body[data-page="${p}"] .notice.err`).length === 0, page);
    });
  }
});
