// Desktop notifications of new mail, for the tabs whose notify switch is on
// ("notify_on_new"), only while the window does not have the focus: at most
// three messages one by one, then one "N new messages". A click on one
// opens its conversation (the shell reports it as "notification:open").
import { call } from "../api";
import { on } from "../events";
import { notificationPlan } from "../logic/newmail";
import { currentGroupId } from "./accounts";
import type { Email } from "./lists";
import { open as openReader } from "./reader";

export const summaryNotificationId = "kestiva:new-mail";

// The unread messages already known per tab, so that only arrivals notify.
const known = new Map<string, Set<string>>();
let primed = false;
let running: Promise<void> | null = null;
let again = false;

function focused(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "visible" && document.hasFocus();
}

async function notifyTabs(): Promise<{ id: string; name: string }[]> {
  const group = currentGroupId.value;
  if (group === null) return [];
  const tabs = await call<unknown>("services.SplitInboxService.GetActiveForGroup", group);
  return (Array.isArray(tabs) ? tabs : [])
    .filter((t) => t && typeof t.id === "string" && t.notify_on_new === true)
    .map((t) => ({ id: t.id as string, name: String(t.name ?? t.id) }));
}

async function unreadOf(tabId: string): Promise<Email[]> {
  const got = await call<unknown>("services.EmailService.GetEmails", {
    split_inbox_id: tabId,
    group_id: currentGroupId.value,
    is_read: false,
    limit: 50,
  });
  return (Array.isArray(got) ? got : []).filter((e) => e && typeof e.id === "string") as Email[];
}

async function look(): Promise<void> {
  const tabs = await notifyTabs();
  const fresh: Email[] = [];
  for (const t of tabs) {
    const list = await unreadOf(t.id);
    const seen = known.get(t.id);
    if (seen && primed) for (const e of list) if (!seen.has(e.id)) fresh.push(e);
    known.set(t.id, new Set([...(seen ?? []), ...list.map((e) => e.id)]));
  }
  primed = true;
  if (!fresh.length || focused()) return;
  for (const n of notificationPlan(fresh)) {
    await call("shell.Notifications.Send", n.id, n.title, "", n.body).catch(() => {});
  }
}

function check(): void {
  if (running) {
    again = true;
    return;
  }
  running = (async () => {
    try {
      do {
        again = false;
        await look();
      } while (again);
    } catch {
      // The next new mail looks again.
    } finally {
      running = null;
    }
  })();
}

export function startNewMailNotifications(): void {
  on("emails:new", (p) => {
    // New mail from a sync says how much came; the page's own changes
    // ("refresh", reasons) are no arrivals.
    if (typeof p.count === "number" && p.count > 0 && !p.reason) check();
  });
  on("notification:open", (p) => {
    const id = typeof p.emailId === "string" ? p.emailId : "";
    if (!id || id === summaryNotificationId) return;
    void call<Email | null>("services.EmailService.GetEmailByID", id)
      .then((e) => {
        if (e && typeof e.id === "string") void openReader(e);
      })
      .catch(() => {});
  });
  // What is unread now counts as known.
  setTimeout(check, 2000);
}
