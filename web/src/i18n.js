// Page strings and translation.
//
// Page code is written in English: an English text is what English users see and also the key under
// which its translations are stored. The catalog is the back end's own: the build bundles the two
// documents of web/i18n/ that the core compiles in, so a message reads the same whichever side
// translates it. Anything missing from the catalog shows in English.
//
// This module never calls the back end and imports no other module.
import mainDocument from "../i18n/strings.json" with { type: "json" };
import secondDocument from "../i18n/strings-extra.json" with { type: "json" };

export const APP_NAME = "Pimu";
export const BRAND_COLOR = "#8EC5FF";
export const ACCENT_COLOR = "#4F9BFF";
export const PUBLISHER_NAME = "Ostrel Devs";
export const PUBLISHER_URL = "https://ostreldevs.com";

// The UI languages, in menu order, each with its name in its own language.
export const LANGUAGES = Object.freeze(
  [
    ["en", "English"],
    ["zh-Hans", "简体中文"],
    ["hi", "हिन्दी"],
    ["es", "Español"],
    ["ar", "العربية"],
    ["fr", "Français"],
    ["bn", "বাংলা"],
    ["pt-BR", "Português (Brasil)"],
    ["ru", "Русский"],
    ["id", "Bahasa Indonesia"],
  ].map(([code, name]) => Object.freeze({ code, name })),
);
const CODES = LANGUAGES.map((l) => l.code);

// The product's other names and the name shown for them. The Arabic pair is the same as the back
// end's (src/i18n.hpp): both sides must show the same product name.
const RENAMES = [
  ["Nimbar", "Pimu"],
  ["nimbar", "pimu"],
  ["Pudlet", "Pimu"],
  ["نمبر", "بيمو"],
];

const PLURAL_CATEGORIES = new Set(["zero", "one", "two", "few", "many", "other"]);

// Both documents merged once, the second after the first (its entries replace equal keys). A
// document without a "strings" object adds nothing; members that are not objects are skipped.
const catalog = new Map();
for (const document of [mainDocument, secondDocument]) {
  const strings = document && document.strings;
  if (!isObject(strings)) continue;
  for (const [key, entry] of Object.entries(strings)) {
    if (isObject(entry)) catalog.set(key, entry);
  }
}

let language = "en";
const hooks = new Set();

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function own(object, name) {
  return isObject(object) && Object.prototype.hasOwnProperty.call(object, name) ? object[name] : undefined;
}

// ---- Plurals --------------------------------------------------------------------------------------

const pluralRules = new Map();

// The category the system's plural rules give the number in `code`; without rules for the language,
// "one" for exactly 1 and "other" for everything else.
function pluralCategory(code, number) {
  if (!pluralRules.has(code)) {
    let rules = null;
    try {
      if (typeof Intl !== "undefined" && Intl.PluralRules && Intl.PluralRules.supportedLocalesOf([code]).length) {
        rules = new Intl.PluralRules(code);
      }
    } catch {
      rules = null;
    }
    pluralRules.set(code, rules);
  }
  const rules = pluralRules.get(code);
  if (rules) return rules.select(number);
  return number === 1 ? "one" : "other";
}

function isPlural(value) {
  return isObject(value) && Object.keys(value).length > 0;
}

// The form of a plural object for the number: its category's form, else "other", else the first.
// Undefined when the form chosen is not a text.
function pluralForm(forms, code, number) {
  const category = pluralCategory(code, number);
  let form;
  if (PLURAL_CATEGORIES.has(category) && own(forms, category) !== undefined) form = forms[category];
  else if (own(forms, "other") !== undefined) form = forms.other;
  else form = forms[Object.keys(forms)[0]];
  return typeof form === "string" ? form : undefined;
}

// ---- Filling --------------------------------------------------------------------------------------

// Shows the product name for the product's other names.
export function renameProductWords(text) {
  let out = String(text);
  for (const [from, to] of RENAMES) out = out.split(from).join(to);
  return out;
}

// The rename pass on the text, then each "{word}" with a value becomes the value; placeholders
// without one stay as written. Values are filled after the rename, so they keep their own words.
function fill(text, values) {
  const renamed = renameProductWords(text);
  if (values === undefined || values === null) return renamed;
  return renamed.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
    const value = own(values, name);
    return value === undefined ? whole : String(value);
  });
}

function countOf(values) {
  const count = own(values, "count");
  return count === undefined ? 0 : Number(count);
}

// ---- Translation ----------------------------------------------------------------------------------

// The key's text in the current language with its placeholders filled.
export function tr(key, values) {
  let text = key;
  if (language !== "en") {
    const translation = own(catalog.get(key), language);
    if (typeof translation === "string") text = translation;
    else if (isPlural(translation)) text = pluralForm(translation, language, countOf(values)) ?? key;
  }
  return fill(text, values);
}

// A counted phrase: `plural` is the catalog key, `singular` the English text for exactly one.
export function trCount(singular, plural, count, values) {
  const all = { ...(values || {}), count };
  const number = Number(count);
  const entry = catalog.get(plural);
  if (language !== "en") {
    const translation = own(entry, language);
    if (typeof translation === "string") return fill(translation, all);
    if (isPlural(translation)) {
      const form = pluralForm(translation, language, number);
      if (form !== undefined) return fill(form, all);
    }
  }
  const english = own(entry, "en");
  if (isPlural(english)) {
    const form = pluralForm(english, "en", number);
    if (form !== undefined) return fill(form, all);
  }
  return fill(number === 1 ? singular : plural, all);
}

// Marks an English text in a table or a constant as a catalog key; it is translated where shown.
export function markKey(text) {
  return text;
}

// A message to show: its text is rendered in the language current when it is turned into text, so
// whoever keeps it can render it again after a language change.
export class Message {
  constructor(key, values) {
    this.key = key;
    this.values = values;
  }

  toString() {
    return tr(this.key, this.values);
  }
}

export function msg(key, values) {
  return new Message(key, values);
}

// An object whose every read of a name gives the translation of that name's key.
export function translatedGetters(keys) {
  const out = {};
  for (const [name, key] of Object.entries(keys)) {
    Object.defineProperty(out, name, { get: () => tr(key), enumerable: true });
  }
  return out;
}

// ---- Language -------------------------------------------------------------------------------------

export function getLanguage() {
  return language;
}

export function isRtl(code = language) {
  return code === "ar";
}

// One of the ten codes: the requested one when it is one of them exactly (empty means: follow the
// system), else the first candidate that maps onto one, else English.
export function resolveLanguage(requested, candidates) {
  if (CODES.includes(requested)) return requested;
  for (const candidate of candidates || []) {
    const tag = String(candidate ?? "").replace(/_/g, "-").toLowerCase();
    if (!tag) continue;
    const primary = tag.split("-")[0];
    if (primary === "zh") {
      if (/^zh-(hant|tw|hk|mo)(-|$)/.test(tag)) continue;
      return "zh-Hans";
    }
    if (primary === "pt") return "pt-BR";
    const code = CODES.find((c) => c.toLowerCase() === primary);
    if (code) return code;
  }
  return "en";
}

// The web view's preferred languages, in order, with its single preferred language added when the
// list lacks it.
export function systemLanguages() {
  if (typeof navigator === "undefined" || !navigator) return [];
  const list = Array.isArray(navigator.languages) ? [...navigator.languages] : [];
  if (navigator.language && !list.includes(navigator.language)) list.push(navigator.language);
  return list;
}

// Makes `code` current, marks the document with its language and direction and calls the change
// hooks. False when the code is not one of the ten or already current.
export function setLanguage(code) {
  if (!CODES.includes(code) || code === language) return false;
  language = code;
  if (typeof document !== "undefined" && document.documentElement) {
    document.documentElement.lang = code;
    document.documentElement.dataset.dir = isRtl(code) ? "rtl" : "ltr";
  }
  // A hook may remove itself; one that throws does not keep the others from running.
  for (const hook of [...hooks]) {
    try {
      hook(code);
    } catch (error) {
      queueMicrotask(() => {
        throw error;
      });
    }
  }
  return true;
}

export function onLanguageChange(hook) {
  hooks.add(hook);
  return () => hooks.delete(hook);
}

// ---- Dates ----------------------------------------------------------------------------------------

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// The short name of weekday `day` (0 is Sunday); empty outside 0-6.
export function weekdayShort(day) {
  if (!Number.isInteger(day) || day < 0 || day > 6) return "";
  if (language === "en") return WEEKDAYS[day];
  try {
    // 2024-01-07 was a Sunday.
    return new Intl.DateTimeFormat(language, { weekday: "short", timeZone: "UTC" }).format(new Date(Date.UTC(2024, 0, 7 + day)));
  } catch {
    return WEEKDAYS[day];
  }
}

// The short month (0 is January) and the day of the month.
export function monthDay(month, day) {
  const date = new Date(Date.UTC(2024, month, day));
  const english = MONTHS[month] !== undefined ? `${MONTHS[month]} ${day}` : `${MONTHS[date.getUTCMonth()] ?? ""} ${date.getUTCDate()}`;
  if (language === "en") return english;
  try {
    return new Intl.DateTimeFormat(language, { month: "short", day: "numeric", timeZone: "UTC" }).format(date);
  } catch {
    return english;
  }
}
