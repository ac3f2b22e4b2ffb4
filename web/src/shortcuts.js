// The model the island and the settings window share: the pill catalog, the chat providers, the
// pet's outfits and seasons, the colour palette, the media player state, the settings defaults,
// the keyboard shortcuts, the DOM helpers and the island store. It never calls the back end; its
// only side effect is following language changes to re-render the messages `el` placed.
//
// The parts live in ./shortcuts/ and are bundled into this module.
export * from "./shortcuts/catalog.js";
export * from "./shortcuts/colors.js";
export * from "./shortcuts/outfits.js";
export * from "./shortcuts/media.js";
export * from "./shortcuts/defaults.js";
export * from "./shortcuts/providers.js";
export * from "./shortcuts/keys.js";
export * from "./shortcuts/icons.js";
export * from "./shortcuts/dom.js";
export * from "./shortcuts/store.js";
