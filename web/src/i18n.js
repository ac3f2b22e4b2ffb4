// Page strings and translation. Page text is written in English and is also the catalog key; until
// the catalogs are carried here, every text shows as written.

export const APP_NAME = "Pimu";

let language = "en";

export function getLanguage() {
  return language;
}

export function tr(text) {
  return text;
}
