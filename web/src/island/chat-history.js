// The saved chats' list as the history panel shows it: filtered by title and grouped by the day of
// their last update, counted back from local midnight.
import { markKey } from "../i18n.js";

const DAY_MS = 86_400_000;

export const GROUPS = Object.freeze([markKey("Today"), markKey("Yesterday"), markKey("Previous 7 days"), markKey("Older")]);

// The chats ({id, title, updated: Unix seconds}) whose title holds `search` (without case).
export function filterChats(list, search) {
  const needle = String(search ?? "").toLocaleLowerCase();
  const chats = Array.isArray(list) ? list.filter((c) => c && typeof c.id === "string") : [];
  if (needle === "") return chats;
  return chats.filter((c) => String(c.title ?? "").toLocaleLowerCase().includes(needle));
}

// The group of a chat updated at `updated` (seconds) seen at `nowMs`: "Today" since local
// midnight, "Yesterday" the 24 hours before, "Previous 7 days" the 7 days before midnight, else "Older".
export function groupOf(updated, nowMs) {
  const midnight = new Date(nowMs);
  midnight.setHours(0, 0, 0, 0);
  const m = midnight.getTime();
  const at = Number(updated) * 1000;
  if (at >= m) return GROUPS[0];
  if (at >= m - DAY_MS) return GROUPS[1];
  if (at >= m - 7 * DAY_MS) return GROUPS[2];
  return GROUPS[3];
}

// [{group, chats}] in the groups' order, leaving out empty groups; the chats keep their order.
export function groupChats(chats, nowMs) {
  const by = new Map(GROUPS.map((g) => [g, []]));
  for (const chat of chats) by.get(groupOf(chat.updated, nowMs)).push(chat);
  return GROUPS.filter((g) => by.get(g).length > 0).map((group) => ({ group, chats: by.get(group) }));
}
