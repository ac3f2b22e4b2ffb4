// What the service cards compute from their snapshots, apart from drawing: relative ages, money,
// which card a pill gets and whether its record holds anything worth showing.
import { tr } from "../i18n.js";

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// Epoch milliseconds of a time given as milliseconds or as a date text; null when unreadable.
export function timeOf(value) {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value !== "string" || value.trim() === "") return null;
  const ms = Date.parse(value);
  return Number.isFinite(ms) ? ms : null;
}

// "just now" under a minute, "{n}m" under an hour, "{n}h" under a day, else "{n}d"; "" when the
// time cannot be read. A time in the future counts as just now.
export function relativeAge(value, now) {
  const at = timeOf(value);
  if (at === null) return "";
  const age = now - at;
  if (age < MINUTE) return tr("just now");
  if (age < HOUR) return tr("{n}m", { n: Math.floor(age / MINUTE) });
  if (age < DAY) return tr("{n}h", { n: Math.floor(age / HOUR) });
  return tr("{n}d", { n: Math.floor(age / DAY) });
}

// The number of decimals of a currency's minor unit (2 for EUR, 0 for JPY, 3 for KWD); 2 for a
// code the browser does not know.
export function minorDigits(currency) {
  try {
    return new Intl.NumberFormat("en", { style: "currency", currency: String(currency ?? "") }).resolvedOptions().maximumFractionDigits;
  } catch {
    return 2;
  }
}

// An amount counted in the currency's smallest unit (Stripe's way), as units with the currency's
// own decimals: 1000 JPY is "1000", 1000 EUR "10.00".
export function money(amount, currency) {
  const n = Number(amount);
  const digits = minorDigits(currency);
  return (Number.isFinite(n) ? n / 10 ** digits : 0).toFixed(digits);
}

const nonEmptyList = (value) => Array.isArray(value) && value.length > 0;
const isRecord = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// A GitHub pulse the cards can use: its three lists are there.
export function validPulse(data) {
  const pulse = isRecord(data) ? data.pulse : null;
  return isRecord(pulse) && Array.isArray(pulse.myPRs) && Array.isArray(pulse.toReview) && Array.isArray(pulse.mainCI);
}

// Whether a pill's record holds data a service card can show.
export function hasUsableData(id, record) {
  if (!record || record.error) return false;
  const data = isRecord(record.data) ? record.data : {};
  switch (id) {
    case "integration_vercel":
      return nonEmptyList(data.deployments);
    case "integration_resend":
      return nonEmptyList(data.emails);
    case "integration_notion":
      return nonEmptyList(data.pages);
    case "integration_github":
      return data.totalRepos !== undefined && data.totalRepos !== null ? true : validPulse(data);
    case "integration_stripe":
    case "integration_calcom":
      return Boolean(record.loaded);
    default:
      return false;
  }
}

// The card the focused pill gets: "spotify", "n8n", "vercel", "status", "resend", "github",
// "stripe", "notion" or "calcom".
export function chooseCard(pill, record) {
  if (!pill) return "status";
  const id = pill.id;
  if (id === "integration_spotify") return "spotify";
  if (id === "integration_n8n") {
    const ran = Array.isArray(pill.steps) && pill.steps.length > 0 && (pill.state === "finished" || pill.state === "error");
    return ran ? "n8n" : "status";
  }
  const data = record && isRecord(record.data) ? record.data : {};
  if (id === "integration_vercel" && nonEmptyList(data.deployments)) return "vercel";
  if (!hasUsableData(id, record)) return "status";
  return {
    integration_resend: "resend",
    integration_github: "github",
    integration_stripe: "stripe",
    integration_notion: "notion",
    integration_calcom: "calcom",
  }[id];
}
