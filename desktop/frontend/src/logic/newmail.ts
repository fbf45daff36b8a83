// Which desktop notifications new mail raises: the first three messages one
// by one (sender as the title, subject as the text, the message's id as the
// notification's, so a click opens it), and the rest as one summary.
export interface PlannedNotification {
  id: string;
  title: string;
  body: string;
}

export const maxSingleNotifications = 3;

export function notificationPlan(
  fresh: { id: string; subject?: string; sender?: { name?: string; email?: string } }[],
  summaryId = "kestiva:new-mail",
): PlannedNotification[] {
  const out: PlannedNotification[] = [];
  for (const e of fresh.slice(0, maxSingleNotifications)) {
    out.push({ id: e.id, title: e.sender?.name || e.sender?.email || "New message", body: e.subject || "(no subject)" });
  }
  const rest = fresh.length - maxSingleNotifications;
  if (rest > 0) out.push({ id: summaryId, title: "Kestiva", body: `${rest} new message${rest === 1 ? "" : "s"}` });
  return out;
}
