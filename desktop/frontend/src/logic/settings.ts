// Pure helpers of the settings view: tab order, history-extension choices
// and the wording of progress.

// ---- Tab order ---------------------------------------------------------------

// Only tabs with a stored definition (custom tabs and activated presets) have
// a place in a group's order; the built-in tabs always follow them.
export function isStoredTab(id: string): boolean {
  return id.startsWith("custom.") || id.startsWith("preset.");
}

// The order after moving `id` by `delta` places, or null when it cannot move
// (unknown id, or already at that end).
export function moveInOrder(ids: readonly string[], id: string, delta: number): string[] | null {
  const from = ids.indexOf(id);
  if (from < 0 || delta === 0) return null;
  const to = Math.max(0, Math.min(ids.length - 1, from + delta));
  if (to === from) return null;
  const out = ids.slice();
  out.splice(from, 1);
  out.splice(to, 0, id);
  return out;
}

// ---- History extension ---------------------------------------------------------

// The windows offered, in days; 3650 or more means the whole history.
export const historyWindows = [30, 90, 180, 365, 3650] as const;
export const everythingDays = 3650;

export function windowLabel(days: number): string {
  if (days >= everythingDays) return "All mail";
  if (days >= 365) {
    const years = Math.round(days / 365);
    return years === 1 ? "1 year" : `${years} years`;
  }
  if (days >= 30) {
    const months = Math.round(days / 30);
    return months === 1 ? "1 month" : `${months} months`;
  }
  return days === 1 ? "1 day" : `${days} days`;
}

export interface EstimateResult {
  counts?: Record<string, number>;
  trash_spam_counts?: Record<string, number>;
  gmail_label_overlap?: boolean;
}

export interface ExtendChoice {
  days: number;
  label: string;
  // Messages on the servers within the window; null when not estimated.
  count: number | null;
  trashSpam: number | null;
  // Messages to ask for: 0 asks for everything older.
  budget: number;
  // Nothing more to fetch: the window is already held, or the estimate says
  // the servers have no more than what is stored.
  reached: boolean;
}

function countFor(map: Record<string, number> | undefined, days: number): number | null {
  const v = map?.[String(days)];
  return typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null;
}

// One choice per window from the group's estimate, the number of messages
// stored now and the days the stored history reaches back.
export function extendChoices(
  estimate: EstimateResult | null,
  stored: number,
  windowDays: number,
  everything: boolean,
): ExtendChoice[] {
  return historyWindows.map((days) => {
    const count = countFor(estimate?.counts, days);
    const trashSpam = countFor(estimate?.trash_spam_counts, days);
    const all = days >= everythingDays;
    const missing = count === null ? null : Math.max(0, count - Math.max(0, stored));
    const reached = everything || (!all && days <= windowDays) || (missing !== null && missing === 0 && !all);
    return { days, label: windowLabel(days), count, trashSpam, budget: all ? 0 : (missing ?? 0), reached };
  });
}

// ---- Wording -------------------------------------------------------------------

export function plural(n: number, one: string, many: string): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

export interface ExtendProgress {
  folder: string;
  index: number;
  total: number;
  stored: number;
}

export function progressText(p: ExtendProgress): string {
  // The back end counts folders from 1.
  const where = p.total > 0 && p.index > 0 ? `folder ${Math.min(p.index, p.total)} of ${p.total}` : "";
  const name = p.folder ? `${p.folder}` : "";
  const place = [name, where && `(${where})`].filter(Boolean).join(" ");
  const stored = plural(p.stored, "message", "messages") + " so far";
  return place ? `${place}: ${stored}` : stored;
}

// 0..1 for a progress bar over folders, null when the total is unknown.
export function progressFraction(p: ExtendProgress): number | null {
  if (!(p.total > 0)) return null;
  return Math.max(0, Math.min(1, p.index / p.total));
}

// Folds one "extend:progress" payload into what is known of an account's
// download. The back end sends partial payloads (a phase, or a folder name
// alone); a field that is absent keeps its last value instead of resetting.
export function mergeProgress(prev: ExtendProgress | undefined, payload: Record<string, unknown>): ExtendProgress {
  const base = prev ?? { folder: "", index: 0, total: 0, stored: 0 };
  const num = (v: unknown, keep: number) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : keep);
  return {
    folder: typeof payload.folder_name === "string" ? payload.folder_name : base.folder,
    index: num(payload.folder_index, base.index),
    total: num(payload.folder_total, base.total),
    stored: num(payload.messages_so_far, base.stored),
  };
}

// What a sort of all mail did, from the back end's counts.
// What a group's sort says once its last 90 days are sorted again (older
// mail follows in the background).
export function groupSortWords(count: unknown): string {
  const n = typeof count === "number" && count > 0 ? count : 0;
  return `Sorted this group's mail of the last 90 days: ${n === 1 ? "1 message" : `${n} messages`} moved to another tab. Older mail follows.`;
}

export function refreshWords(result: unknown): string {
  const r = (result && typeof result === "object" ? result : {}) as Record<string, unknown>;
  const n = (k: string) => (typeof r[k] === "number" ? (r[k] as number) : 0);
  const accounts = n("accounts_processed");
  const moved = n("emails_recategorized");
  const folders = n("folders_reclassified");
  if (!accounts) return "No account was sorted.";
  const parts = [`${moved === 1 ? "1 message" : `${moved} messages`} moved to another tab`];
  if (folders) parts.push(`${folders === 1 ? "1 folder" : `${folders} folders`} recognised anew`);
  return `Sorted ${accounts === 1 ? "1 account" : `${accounts} accounts`}: ${parts.join(", ")}.`;
}
