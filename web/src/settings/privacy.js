// The Privacy and About pages.
import { bridge } from "../bridge.js";
import { APP_NAME, PUBLISHER_NAME, PUBLISHER_URL, tr } from "../i18n.js";
import { el } from "../shortcuts.js";
import { button, folderButton, hint, section } from "./controls.js";
import { state, storeName } from "./state.js";

export function privacyPage() {
  const show = folderButton(tr("Show my data folder"), () => bridge.revealDataFolder());
  return [
    section(
      tr("Everything stays on this computer"),
      hint(tr("Your settings, chats, weekly recap and logs are saved in your own folders on this computer. Keys and tokens are kept in the {store}, never in the settings or the logs.", { store: storeName() })),
      hint(tr("Your Claude login is never read or changed. With “Claude (your plan)”, Pimu talks to the Claude Code you are already signed in to.")),
      hint(tr("No telemetry. Network requests only go to the services you configure yourself.")),
      el("div", { class: "row buttons" }, show.button),
      show.messages,
    ),
  ];
}

export function aboutPage() {
  const address = PUBLISHER_URL.replace(/^https:\/\//, "");
  const visit = () => bridge.openUrl(PUBLISHER_URL);
  return [
    section(
      null,
      el(
        "div",
        { class: "about" },
        el("img", { src: "/pimu-icon.png", alt: "", width: "64", height: "64" }),
        el("strong", { text: APP_NAME }),
        state.version ? el("span", { class: "hint", text: tr("Version {0}", { 0: state.version }) }) : null,
        el("p", { class: "made-by" }, el("span", { text: tr("Made by {publisher}", { publisher: PUBLISHER_NAME }) }), el("span", { class: "sep" }, " · "), el("button", { type: "button", class: "link", dir: "ltr", text: address, onclick: visit })),
        button(tr("Visit {0}", { 0: address }), visit, "primary"),
      ),
    ),
  ];
}
