// The agent overlay page.
import { bridge } from "./bridge.js";
import { tr } from "./i18n.js";

const stop = document.getElementById("stop");
if (stop) {
  stop.textContent = tr("Stop Pimu");
  stop.addEventListener("click", () => bridge.agentStop());
}
