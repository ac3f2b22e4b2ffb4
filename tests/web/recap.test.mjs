// The weekly recap's arithmetic in Node, in several time zones: when it is due, which week a moment
// belongs to, last week's summary from recap histories, and how its numbers are written.
import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { setLanguage } from "../../web/src/i18n.js";
import * as R from "../../web/src/island/recap-summary.js";

const ZONE = process.env.TZ;
afterEach(() => {
  process.env.TZ = ZONE;
  setLanguage("en");
});

// A local moment in zone `tz`; Node reads TZ again whenever it changes.
function local(tz, y, m, d, h = 0, min = 0, s = 0) {
  process.env.TZ = tz;
  return new Date(y, m - 1, d, h, min, s);
}
const unix = (date) => Math.floor(date.getTime() / 1000);

const ZONES = ["UTC", "America/New_York", "Asia/Kolkata", "Pacific/Auckland", "Europe/Berlin"];

test("the recap is due on Monday from 08:00 local time, once per week", () => {
  // 2026-12-14 is a Monday.
  const cases = [
    ["Monday 07:59:59", [2026, 12, 14, 7, 59, 59], "", false],
    ["Monday 08:00", [2026, 12, 14, 8, 0, 0], "", true],
    ["Monday 23:59", [2026, 12, 14, 23, 59, 0], "", true],
    ["Monday 08:00, last week shown", [2026, 12, 14, 8, 0, 0], "2026-12-07", true],
    ["Monday 08:00, this week shown", [2026, 12, 14, 8, 0, 0], "2026-12-14", false],
    ["Sunday 12:00", [2026, 12, 13, 12, 0, 0], "", false],
    ["Tuesday 08:00", [2026, 12, 15, 8, 0, 0], "", false],
    ["Monday 00:00 (a new year's week)", [2029, 1, 1, 9, 0, 0], "2028-12-25", true],
  ];
  for (const tz of ZONES) {
    for (const [name, parts, shown, due] of cases) {
      const at = local(tz, ...parts);
      assert.equal(R.isDue(at, shown), due, `${tz}: ${name}`);
    }
  }
});

test("weeks start on Monday at local midnight, whatever the zone and the clock changes", () => {
  const cases = [
    // [zone, moment, week key, last week's Monday]
    ["UTC", [2026, 12, 13, 23, 59, 59], "2026-12-07", [2026, 11, 30]],
    ["UTC", [2026, 12, 14, 0, 0, 0], "2026-12-14", [2026, 12, 7]],
    ["America/New_York", [2026, 12, 14, 0, 30, 0], "2026-12-14", [2026, 12, 7]],
    ["Pacific/Auckland", [2027, 1, 4, 8, 0, 0], "2027-01-04", [2026, 12, 28]],
    // The clocks go forward on Sunday 2026-03-29 and back on Sunday 2026-10-25 in Berlin.
    ["Europe/Berlin", [2026, 3, 29, 12, 0, 0], "2026-03-23", [2026, 3, 16]],
    ["Europe/Berlin", [2026, 3, 30, 9, 0, 0], "2026-03-30", [2026, 3, 23]],
    ["Europe/Berlin", [2026, 10, 26, 9, 0, 0], "2026-10-26", [2026, 10, 19]],
  ];
  for (const [tz, parts, key, last] of cases) {
    const at = local(tz, ...parts);
    assert.equal(R.weekKey(at), key, `${tz} ${parts}`);
    const monday = R.lastWeekStart(at);
    assert.deepEqual([monday.getFullYear(), monday.getMonth() + 1, monday.getDate(), monday.getHours(), monday.getMinutes()], [...last, 0, 0], `${tz} ${parts}`);
  }
});

function turn(tz, agent, project, start, minutes, counts = {}) {
  const s = unix(local(tz, ...start));
  return { agent, project, start: s, end: s + minutes * 60, filesChanged: 0, linesAdded: 0, linesRemoved: 0, commandsRun: 0, questions: 0, ...counts };
}

test("last week's summary counts overlapping sessions once and sums the counters", () => {
  for (const tz of ["America/New_York", "Asia/Kolkata"]) {
    const monday = local(tz, 2026, 12, 7);
    const history = {
      turns: [
        turn(tz, "agent_codex", "pimu", [2026, 12, 8, 9, 0], 60, { filesChanged: 3, linesAdded: 120, linesRemoved: 7, commandsRun: 4, questions: 1 }),
        turn(tz, "agent_codex", "pimu", [2026, 12, 8, 9, 30], 60, { filesChanged: 2, linesAdded: 5, commandsRun: 1 }),
        // Inside the first two: adds nothing to the time.
        turn(tz, "integration_claude", "notes", [2026, 12, 8, 9, 40], 10, { questions: 2 }),
        // Ends before it starts: no time, but still a session.
        { ...turn(tz, "integration_claude", "", [2026, 12, 10, 14, 0], 0), end: unix(local(tz, 2026, 12, 10, 13, 0)) },
        // The last second of the week, and the first of the next one (not counted).
        turn(tz, "agent_codex", "pimu", [2026, 12, 13, 23, 59, 59], 0.5),
        turn(tz, "agent_codex", "other", [2026, 12, 14, 0, 0, 0], 500, { filesChanged: 100 }),
        // The week before.
        turn(tz, "agent_codex", "other", [2026, 12, 6, 23, 0, 0], 500, { filesChanged: 100 }),
      ],
      decisions: [
        { agent: "agent_codex", date: unix(local(tz, 2026, 12, 8, 9, 5)), decision: "allow" },
        { agent: "agent_codex", date: unix(local(tz, 2026, 12, 8, 9, 6)), decision: "always" },
        { agent: "agent_codex", date: unix(local(tz, 2026, 12, 9, 9, 6)), decision: "deny" },
        { agent: "agent_codex", date: unix(local(tz, 2026, 12, 14, 9, 6)), decision: "deny" },
      ],
      prefs: {},
    };
    const s = R.summarizeWeek(history, monday);
    assert.deepEqual(
      s,
      {
        weekStart: unix(monday),
        weekEnd: unix(local(tz, 2026, 12, 14)) - 1,
        totalMinutes: 90,
        sessionCount: 5,
        filesChanged: 5,
        linesAdded: 125,
        linesRemoved: 7,
        commandsRun: 5,
        questions: 3,
        permissionsAllowed: 2,
        permissionsDenied: 1,
        topAgent: "Codex",
        topProject: "pimu",
        busiestDay: "Tuesday",
        longestSessionMinutes: 60,
      },
      tz,
    );
    assert.equal(R.summarizeWeek({ turns: history.turns.slice(5), decisions: history.decisions }, monday), null, "no session began in the week");
    assert.equal(R.summarizeWeek(null, monday), null);
  }
});

test("ties go to the name that sorts first and to the earlier weekday from Monday", () => {
  const tz = "Europe/Berlin";
  const monday = local(tz, 2026, 12, 7);
  const cases = [
    // [turns as (agent, project, day of December), top agent, top project, busiest day]
    ["agents by their shown names", [["agent_codex", "b", 8], ["integration_claude", "a", 9]], "Claude Code", "a", "Tuesday"],
    ["projects in the locale's order", [["agent_amp", "beta", 9], ["agent_amp", "Alpha", 8]], "Amp", "Alpha", "Tuesday"],
    ["Monday before Sunday", [["agent_zed", "x", 13], ["agent_zed", "x", 7]], "Zed", "x", "Monday"],
    ["an id without the prefix gets a capital", [["custom", "", 12], ["custom", "", 12], ["agent_gemini", "", 11]], "Custom", null, "Saturday"],
    ["the more frequent wins over the order", [["agent_opencode", "z", 10], ["agent_opencode", "z", 10], ["agent_amp", "a", 8]], "OpenCode", "z", "Thursday"],
  ];
  for (const [name, rows, agent, project, day] of cases) {
    const turns = rows.map(([a, p, d]) => turn(tz, a, p, [2026, 12, d, 10, 0], 5));
    const s = R.summarizeWeek({ turns, decisions: [] }, monday);
    assert.deepEqual([s.topAgent, s.topProject, s.busiestDay], [agent, project, day], name);
  }
});

test("a week whose clocks change still ends at the next local Monday", () => {
  const tz = "Europe/Berlin";
  const monday = local(tz, 2026, 3, 23);
  const turns = [turn(tz, "agent_amp", "p", [2026, 3, 29, 23, 30], 10), turn(tz, "agent_amp", "p", [2026, 3, 30, 0, 30], 10)];
  const s = R.summarizeWeek({ turns, decisions: [] }, monday);
  assert.equal(s.sessionCount, 1);
  assert.equal(s.weekEnd, unix(local(tz, 2026, 3, 30)) - 1);
  assert.equal(s.weekEnd - s.weekStart, 7 * 86400 - 3600 - 1);
});

test("numbers are written as the card and the image show them", () => {
  const counts = [
    [0, "0"],
    [999, "999"],
    [9999, "9,999"],
    [10000, "10.0k"],
    [12345, "12.3k"],
    [99999, "99.9k"],
    [100000, "100k"],
    [123456, "123k"],
    [1234567, "1234k"],
  ];
  for (const [n, text] of counts) assert.equal(R.formatCount(n), text, String(n));
  const minutes = [
    [0, "0m"],
    [59, "59m"],
    [60, "1h"],
    [61, "1h 1m"],
    [150, "2h 30m"],
    [600, "10h"],
  ];
  for (const [n, text] of minutes) assert.equal(R.formatMinutes(n), text, String(n));
  setLanguage("fr");
  assert.equal(R.formatMinutes(150), "2 h 30 min");
  assert.equal(R.formatCount(12345), "12.3k", "counts keep their form in every language");
});

test("the week's range joins the short month and day of its first and last day", () => {
  const tz = "America/New_York";
  const cases = [
    [[2026, 12, 7], "en", "Dec 7 – Dec 13"],
    [[2026, 12, 28], "en", "Dec 28 – Jan 3"],
    [[2026, 12, 7], "fr", "7 déc. – 13 déc."],
  ];
  for (const [day, lang, text] of cases) {
    const monday = local(tz, ...day);
    setLanguage(lang);
    const s = R.summarizeWeek({ turns: [turn(tz, "agent_amp", "", day, 1)] }, monday);
    assert.equal(R.weekRange(s), text);
  }
});

test("agents are shown by their names", () => {
  const cases = [
    ["integration_claude", "Claude Code"],
    ["agent_claude-desktop", "Claude Desktop"],
    ["agent_copilot", "Copilot CLI"],
    ["agent_muse", "Muse Code"],
    ["agent_hermes", "Hermes"],
    ["agent_kiro", "Kiro"],
    ["agent_", ""],
    ["", ""],
  ];
  for (const [id, name] of cases) assert.equal(R.agentName(id), name, id);
});
