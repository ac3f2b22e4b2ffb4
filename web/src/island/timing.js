// The island controller's times in milliseconds (tests shrink them).
import { COMPLETE_S as GREETING_COMPLETE_S } from "./greeting.js";

export const Timing = {
  collapseMs: 420,
  dizzyMs: 3300,
  loveMs: 1900,
  loveCooldownMs: 6000,
  promptFocusMs: 120,
  planRefreshMs: 30_000,
  greetingCompleteMs: GREETING_COMPLETE_S * 1000,
  lateFrameMs: 100,
  // How long the island rests folded, its sessions ended, before its page starts afresh.
  renewMs: 8000,
};
