// When the pet leaves the island for the desktop and when it comes back. The island's pet host owns
// one controller and gives it a port of operations (fly out, fly home, set away, emote, play,
// alert active, reveal the island, later); the controller only decides.

export class FlightController {
  constructor(port) {
    this.port = port;
    this.phase = "home";
    this.enabled = false;
    this.lastState = null;
    this.alert = false;
  }

  async launchFlyIfNeeded(anywhere = false) {
    if (!this.enabled || this.phase !== "home") return;
    if (this.port.alertActive()) {
      this.phase = "atNotchForAlert";
      return;
    }
    this.phase = "flyingOut";
    this.port.setAway(true);
    const flew = await this.port.flyOut(anywhere);
    if (this.phase !== "flyingOut") return;
    if (!flew) {
      this.phase = "home";
      this.enabled = false;
      this.port.setAway(false);
      return;
    }
    this.land();
  }

  // The user carried the pet onto the desktop.
  installed() {
    if (this.phase !== "home") return;
    this.enabled = true;
    this.port.setAway(true);
    this.port.emote("happy", 0.6);
    this.port.play("pop");
    this.land();
  }

  land() {
    this.phase = "onDesktop";
    this.alert = !!this.port.alertActive();
    if (this.alert) this.beginRetract();
  }

  async flyHome() {
    if (!["onDesktop", "retracting", "alertResolvedDuringRetract"].includes(this.phase)) return;
    this.phase = "home";
    this.enabled = false;
    await this.port.flyHome(true);
    this.port.play("peek");
    this.port.setAway(false);
  }

  // The island's shortcut.
  flyOutOrHome() {
    if (this.phase === "home") {
      this.enabled = true;
      return this.launchFlyIfNeeded(true);
    }
    if (this.phase === "onDesktop") return this.flyHome();
    return undefined;
  }

  updateAlert(active) {
    active = !!active;
    if (active === this.alert) return;
    this.alert = active;
    if (active) {
      if (this.phase === "onDesktop") this.beginRetract();
      return;
    }
    if (this.phase === "atNotchForAlert") {
      this.phase = "home";
      this.port.later(() => this.launchFlyIfNeeded(false), 600);
    } else if (this.phase === "retracting") {
      this.phase = "alertResolvedDuringRetract";
    }
  }

  beginRetract() {
    this.port.emote("surprised", 1.8);
    this.phase = "retracting";
    this.port.later(() => {
      if (this.phase === "retracting") this.retract();
      else if (this.phase === "alertResolvedDuringRetract") this.phase = "onDesktop";
    }, 450);
  }

  async retract() {
    await this.port.flyHome(false);
    this.port.setAway(false);
    if (this.phase === "alertResolvedDuringRetract") {
      this.phase = "home";
      this.launchFlyIfNeeded();
    } else if (this.phase === "retracting") {
      this.phase = "atNotchForAlert";
      this.port.revealIsland();
    }
  }

  updateState(state) {
    const before = this.lastState;
    this.lastState = state;
    if (before !== null && state !== before && state === "finished" && this.phase === "onDesktop") {
      this.port.emote("happy", 1.2);
    }
  }
}
