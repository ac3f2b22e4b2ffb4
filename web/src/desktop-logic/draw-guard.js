// The drawing steps of a page's frame loop run through one guard. A step that throws leaves its
// picture out of that frame and the frame goes on: the loop that moves, rests and hides things must
// outlive a fault in what it draws, or the page would stay as that frame left it.
export class DrawGuard {
  constructor() {
    this.faults = new Set();
  }

  // Answers what `draw` answers, or `still` when it throws. The first fault of each step is reported
  // as a script error; the same fault at every frame would only repeat it. `canvas`, the one the step
  // draws on, is reset after a fault: a painting broken off between a save and its restore would
  // leave its clip and transform to every later frame.
  run(step, draw, still = undefined, canvas = null) {
    try {
      return draw();
    } catch (error) {
      if (canvas) canvas.width = canvas.width;
      if (!this.faults.has(step)) {
        this.faults.add(step);
        reportFault(error);
      }
      return still;
    }
  }
}

function reportFault(error) {
  if (typeof reportError === "function") reportError(error);
  else
    setTimeout(() => {
      throw error;
    }, 0);
}
