// The settings window's Voice page in Chromium under a controlled clock, built from its own module
// over the recorded shell: the meter's formula, the download with its size and progress, the ready
// page's rows and the microphone feed, and the monitor following the section's visibility.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Harness, ShellPage, serveSources } from "./harness.mjs";

const harness = new Harness();
before(async () => {
  await harness.start();
  await harness.context.clock.install({ time: 1_000_000 });
  await harness.context.clock.pauseAt(1_001_000);
});
after(() => harness.stop());

const READY = { ready: true, listening: true, downloading: false, downloadSize: 234_584_820, supported: true, cloudReady: false };

async function withVoicePage(body, answers) {
  const { page, seen } = await harness.open("/voice-page.html", {
    before: async (p) => {
      await p.addInitScript((plan) => Object.assign(__shellRecord.answers, plan), answers);
      await serveSources(harness, p, "/voice-page.html");
    },
  });
  try {
    await page.evaluate(async () => {
      const voice = await import("/src/settings/voice.js");
      window.voicePage = voice;
      document.getElementById("root").append(...voice.voicePage());
    });
    const s = new VoiceSettings(page);
    await s.run(50);
    await body(s);
    assert.deepEqual(seen.errors, []);
  } finally {
    await page.close();
  }
}

class VoiceSettings extends ShellPage {
  calls(command) {
    return this.page.evaluate((c) => __shellRecord.calls.filter((x) => x.command === c).map((x) => x.args), command);
  }
  answer(command, plan) {
    return this.page.evaluate(([c, p]) => (__shellRecord.answers[c] = p), [command, plan]);
  }
  settle(command, plan) {
    return this.page.evaluate(([c, p]) => __shellRecord.settle(c, p), [command, plan]);
  }
  rows() {
    return this.page.evaluate(() => [...document.querySelectorAll(".voice-rows .row label")].map((n) => n.textContent));
  }
  primary() {
    return this.page.evaluate(() => {
      const b = document.querySelector(".voice-rows .btn.primary");
      return b && { text: b.textContent, disabled: b.disabled };
    });
  }
  until(fn, arg) {
    return this.page.waitForFunction(fn, arg, { polling: 20, timeout: 10_000 });
  }
}

test("the meter, the size and the progress formulas", async () => {
  await withVoicePage(async (s) => {
    const got = await s.page.evaluate(() => {
      const { meterPosition, downloadSize, downloadPercent } = voicePage;
      return {
        meter: [0, -1, 0.000001, 0.00001, 0.0001, 0.001, 0.1, 1, 10, NaN].map(meterPosition),
        size: [234_584_820, undefined, null, 0, 1_499_999].map(downloadSize),
        percent: [{ done: 50, total: 200 }, { done: 1, total: 3 }, { done: 5, total: 0 }, { done: 300, total: 200 }, null].map(downloadPercent),
      };
    });
    assert.deepEqual(got.meter, [0, 0, 0, 0, 0.25, 0.5, 1, 1, 1, 0]);
    assert.deepEqual(got.size, ["235 MB", "235 MB", "235 MB", "0 MB", "1 MB"]);
    assert.deepEqual(got.percent, [25, 33, 0, 100, 0]);
  }, { voice_status: { ok: READY } });
});

test("not ready: the download shows its size and progress, then turns voice on", async () => {
  await withVoicePage(
    async (s) => {
      await s.until(() => document.querySelector(".voice-rows .btn.primary"));
      assert.deepEqual(await s.primary(), { text: "Download the speech engine (235 MB)", disabled: false });
      assert.deepEqual(await s.rows(), []);
      await s.page.click(".voice-rows .btn.primary");
      await s.until(() => document.querySelector(".voice-rows .btn.primary")?.textContent === "Downloading… 0%");
      assert.equal((await s.primary()).disabled, true);
      await s.fire("voice-download", { done: 58_646_205, total: 234_584_820 });
      assert.equal((await s.primary()).text, "Downloading… 25%");

      await s.answer("voice_status", { ok: READY });
      await s.settle("voice_download", { ok: READY });
      await s.until(() => __shellRecord.calls.some((c) => c.command === "save_settings"));
      assert.equal((await s.calls("save_settings")).at(-1).settings.voiceEnabled, true);
      await s.run(400);
      assert.equal((await s.primary()).text, "Downloading… 25%");
      await s.run(200);
      await s.until(() => document.querySelectorAll(".voice-rows .row").length > 0);
      assert.deepEqual(await s.rows(), ["“Hey Pimu”", "Microphone", "Last heard", "Speak answers", "Voice model"]);
    },
    { voice_status: { ok: { ...READY, ready: false, listening: false } }, voice_download: { hold: true } },
  );
  // A download already running elsewhere shows as running; no size given means the known one.
  await withVoicePage(
    async (s) => {
      await s.until(() => document.querySelector(".voice-rows .btn.primary"));
      assert.deepEqual(await s.primary(), { text: "Downloading… 0%", disabled: true });
    },
    { voice_status: { ok: { ready: false, downloading: true, supported: true } } },
  );
});

test("ready: the meter and the last phrase follow the microphone feed", async () => {
  await withVoicePage(
    async (s) => {
      await s.until(() => document.querySelector(".voice-meter"));
      await s.fire("voice-debug", { level: 0.001, threshold: 0.01, speaking: true });
      let meter = await s.page.evaluate(() => {
        const fill = document.querySelector(".meter-fill");
        return { width: fill.style.width, speech: fill.classList.contains("speech"), line: document.querySelector(".meter-line").style.insetInlineStart };
      });
      assert.deepEqual(meter, { width: "50%", speech: true, line: "75%" });
      await s.fire("voice-debug", { level: 0, threshold: 10, speaking: false });
      meter = await s.page.evaluate(() => ({ width: document.querySelector(".meter-fill").style.width, speech: document.querySelector(".meter-fill").classList.contains("speech") }));
      assert.deepEqual(meter, { width: "0%", speech: false });

      const last = () => s.page.evaluate(() => ({ text: document.querySelector(".voice-last").textContent, kind: document.querySelector(".voice-last").className }));
      assert.deepEqual(await last(), { text: "Nothing heard yet.", kind: "voice-last" });
      await s.fire("voice-debug-heard", { seconds: 1.2, text: "  hey pimu ", wake: true });
      assert.deepEqual(await last(), { text: "✓ “hey pimu” · Wake words heard", kind: "voice-last heard-ok" });
      await s.fire("voice-debug-heard", { seconds: 0.4, text: "", wake: false });
      assert.deepEqual(await last(), { text: "✗ “…” · Not the wake words", kind: "voice-last heard-no" });

      // The switch saves at once and redraws a moment later.
      await s.answer("voice_status", { ok: { ...READY, listening: false } });
      await s.page.click(".voice-rows .switch");
      await s.until(() => __shellRecord.calls.some((c) => c.command === "save_settings"));
      assert.equal((await s.calls("save_settings")).at(-1).settings.voiceEnabled, true);
      await s.run(450);
      await s.until(() => !document.querySelector(".voice-meter"));
      assert.deepEqual(await s.rows(), ["“Hey Pimu”", "Speak answers", "Voice model"]);
      assert.equal(await s.page.evaluate(() => document.querySelector(".voice-rows select").value), "haiku");
    },
    { voice_status: { ok: READY } },
  );
});

test("the microphone feed runs only while the section is seen", async () => {
  await withVoicePage(
    async (s) => {
      await s.until(() => __shellRecord.calls.some((c) => c.command === "voice_monitor"));
      assert.deepEqual(await s.calls("voice_monitor"), [{ on: true }]);
      await s.page.evaluate(() => (document.querySelector("section").style.display = "none"));
      await s.until(() => __shellRecord.calls.filter((c) => c.command === "voice_monitor").length === 2);
      assert.deepEqual((await s.calls("voice_monitor")).at(-1), { on: false });
      await s.page.evaluate(() => (document.querySelector("section").style.display = ""));
      await s.until(() => __shellRecord.calls.filter((c) => c.command === "voice_monitor").length === 3);
      assert.deepEqual((await s.calls("voice_monitor")).at(-1), { on: true });
      // The window hidden: the feed stops.
      await s.page.evaluate(() => {
        Object.defineProperty(document, "hidden", { value: true, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      assert.deepEqual((await s.calls("voice_monitor")).at(-1), { on: false });
      // Shown again with the section in view: the feed starts again, and the meter moves.
      await s.page.evaluate(() => {
        Object.defineProperty(document, "hidden", { value: false, configurable: true });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      assert.deepEqual((await s.calls("voice_monitor")).at(-1), { on: true });
      await s.fire("voice-debug", { level: 0.001, threshold: 0.01, speaking: true });
      assert.equal(await s.page.evaluate(() => document.querySelector(".meter-fill").style.width), "50%");
    },
    { voice_status: { ok: READY } },
  );
});

test("a failed download shows the back end's reason and leaves voice off; the next try clears it", async () => {
  const reason = "The speech engine isn't installed: install whisper.cpp (whisper-cli and whisper-server on your PATH).";
  await withVoicePage(
    async (s) => {
      await s.until(() => document.querySelector(".voice-rows .btn.primary"));
      await s.page.click(".voice-rows .btn.primary");
      await s.until(() => document.querySelector(".voice-rows .notice.err"));
      const shown = await s.page.evaluate(() => ({ text: document.querySelector(".voice-rows .notice.err").textContent, button: document.querySelector(".voice-rows .btn.primary").textContent, disabled: document.querySelector(".voice-rows .btn.primary").disabled }));
      assert.deepEqual(shown, { text: reason, button: "Download the speech engine (235 MB)", disabled: false });
      assert.deepEqual(await s.calls("save_settings"), []);
      await s.answer("voice_download", { hold: true });
      await s.page.click(".voice-rows .btn.primary");
      await s.until(() => !document.querySelector(".voice-rows .notice.err"));
      assert.equal((await s.primary()).text, "Downloading… 0%");
    },
    { voice_status: { ok: { ...READY, ready: false, listening: false } }, voice_download: { fail: "Error: " + reason } },
  );
});
