// The Feed's daily edition and Paper Trail's receipts by month, loaded
// when first needed.
import { currentGroup, feedOrTrailView, hub, nav, paint, paintUnlessSheet, phoneZone, pickedTab, screen, state } from "./core.js";
import { setReadLocally } from "./local.js";
import { hubImage } from "./mail.js";
import { downloadFile, toast } from "./widgets.js";
import { type Child, decodeEntities, h } from "./render.js";

interface EditionDay {
  day: string;
  data: any;
  busy: boolean;
  error: string;
}
const edition = {
  groupId: -1,
  today: null as EditionDay | null,
  older: [] as EditionDay[],
  olderBusy: false,
  olderError: "",
  olderDone: false,
  flight: 0,
  error: "",
  busy: false,
  pendingRereads: 0,
  pendingSig: "",
  pendingTimer: 0,
  leadsAsked: new Set<string>(),
  leadBodies: new Map<string, any>(),
  lastSnapshotRead: 0,
  again: false,
  // The lead picture: which lead and image key it is for, and its object address.
  image: { want: "", lead: "", url: "" },
};

// The edition's lead cards as the hub names them, each with its kicker and,
// once read, its body (paragraphs and picture).
function leadsOf(data: any): any[] {
  return (Array.isArray(data?.leads) ? data.leads : []).filter((l: any) => l && typeof l === "object" && String(l.issueId || ""));
}
const IMAGE_KEY = /^[0-9a-f]{64}$/i;
const dataImage = (u: unknown) => (typeof u === "string" && /^data:image\/(png|jpe?g|gif|webp|avif|bmp);/i.test(u) ? u : "");

// Of the leads, the first with a picture shows it.
const pictureLead = (data: any) => leadsOf(data).find((l) => l.body?.status === "ok" && (dataImage(l.body.imageDataUrl) || IMAGE_KEY.test(String(l.body.imageKey || ""))));

function dropLeadImage(): void {
  if (edition.image.url) URL.revokeObjectURL(edition.image.url);
  edition.image = { want: "", lead: "", url: "" };
}


const editionSig = (data: any) =>
  JSON.stringify((Array.isArray(data?.groups) ? data.groups : []).map((g: any) => (Array.isArray(g?.issues) ? g.issues : []).map((i: any) => String(i?.id))));

async function loadEdition(fresh = false): Promise<void> {
  const group = currentGroup();
  const gid = group.id ?? 0;
  if (edition.groupId !== gid || fresh) {
    clearTimeout(edition.pendingTimer);
    dropLeadImage();
    Object.assign(edition, { groupId: gid, today: null, older: [], olderBusy: false, olderError: "", olderDone: false, pendingRereads: 0, pendingSig: "", leadsAsked: new Set<string>(), leadBodies: new Map<string, any>() });
  }
  const flight = ++edition.flight;
  edition.busy = true;
  edition.error = "";
  paintUnlessSheet();
  try {
    const r = await hub.runCommand({ type: "edition", groupId: gid, day: "", timeZone: phoneZone() });
    if (flight !== edition.flight || edition.groupId !== gid) return;
    const data = r?.edition || r || {};
    // Past midnight: a new day starts the older days and leads afresh.
    if (edition.today && String(data.day) !== edition.today.day) {
      edition.older = [];
      edition.olderDone = false;
      edition.leadsAsked.clear();
      edition.leadBodies.clear();
      dropLeadImage();
    }
    edition.today = { day: String(data.day || ""), data, busy: false, error: "" };
    edition.error = "";
    scheduleEditionReread(data);
    adoptLeads(data);
  } catch {
    if (flight === edition.flight) edition.error = "Could not load this edition.";
  } finally {
    if (flight === edition.flight) edition.busy = false;
  }
  paintUnlessSheet();
  if (edition.again) {
    edition.again = false;
    void loadEdition();
  }
}

// While the hub still writes summaries the edition is read again, a few
// times for the same day and cards.
function scheduleEditionReread(data: any): void {
  clearTimeout(edition.pendingTimer);
  if (data?.aiStatus !== "pending") return;
  const sig = String(data.day) + "|" + editionSig(data);
  if (sig !== edition.pendingSig) {
    edition.pendingSig = sig;
    edition.pendingRereads = 0;
  }
  if (edition.pendingRereads >= 4) {
    data.aiStatus = "";
    return;
  }
  edition.pendingRereads++;
  const after = Math.max(8, Math.min(600, Number(data.aiRetryAfter) || 0));
  (globalThis as any).__lumbetEditionWait = after;
  edition.pendingTimer = window.setTimeout(() => void loadEdition(), after * 1000 * ((globalThis as any).__lumbetEditionScale ?? 1));
}

// Bodies already read fill the leads of a fresh answer; the rest are asked
// for, and then the picture follows.
function adoptLeads(data: any): void {
  for (const lead of leadsOf(data)) {
    const body = lead.bodyPending ? edition.leadBodies.get(String(lead.issueId)) : null;
    if (body) Object.assign(lead, { body, bodyPending: false });
  }
  void fillLeads(data).then(() => loadLeadImage());
}

// A lead whose body the hub has not read yet is asked for once per card,
// after the first paint.
async function fillLeads(data: any): Promise<void> {
  const waiting = leadsOf(data).filter((l) => l.bodyPending && !edition.leadsAsked.has(String(l.issueId)));
  if (!waiting.length) return;
  await new Promise((r) => requestAnimationFrame(() => r(null)));
  for (const lead of waiting) {
    const id = String(lead.issueId);
    if (edition.leadsAsked.has(id)) continue;
    edition.leadsAsked.add(id);
    try {
      const r = await hub.runCommand({ type: "edition", groupId: edition.groupId, action: "lead", emailId: id });
      if (r?.lead?.status !== "ok") continue;
      edition.leadBodies.set(id, r.lead);
      const shown = leadsOf(edition.today?.data).find((l) => String(l.issueId) === id);
      if (shown) {
        Object.assign(shown, { body: r.lead, bodyPending: false });
        paintUnlessSheet();
      }
    } catch {
      // The lead stays short.
    }
  }
}

// The top lead's picture. A remote one loads only under the key the hub
// gave, through the reader's image path (the hub's image route, never the
// picture's host), into one object address at a time: the previous one is
// revoked when another replaces it or the edition starts afresh.
async function loadLeadImage(): Promise<void> {
  const lead = pictureLead(edition.today?.data);
  const remote = lead && !dataImage(lead.body.imageDataUrl) && lead.messageId && lead.accountEmail;
  const key = remote ? String(lead.body.imageKey) : "";
  const want = remote ? `${lead.issueId}|${key}` : "";
  if (edition.image.want === want) return;
  const shown = Boolean(edition.image.url);
  dropLeadImage();
  if (shown) paintUnlessSheet();
  if (!remote) return;
  edition.image.want = want;
  const got = await hubImage(String(lead.accountEmail), String(lead.messageId), key);
  if (edition.image.want !== want) return;
  // Not shown this time (a failure, images off on the hub): a later read of
  // the edition tries again. Gone (404, 410, nothing): the lead shows without it.
  if (got === null) edition.image.want = "";
  if (!(got instanceof Blob) || !got.size) return;
  edition.image.url = URL.createObjectURL(got);
  edition.image.lead = String(lead.issueId);
  paintUnlessSheet();
}

function editionIssues(data: any): any[] {
  const out: any[] = [];
  for (const g of Array.isArray(data?.groups) ? data.groups : []) for (const i of Array.isArray(g?.issues) ? g.issues : []) out.push(i);
  return out;
}

async function markEditionRead(day: EditionDay | null, isToday: boolean): Promise<void> {
  if (!day) return;
  const issues = editionIssues(day.data);
  const before = issues.map((i) => i.unread);
  issues.forEach((i) => (i.unread = false));
  paintUnlessSheet();
  try {
    const r = await hub.runCommand({ type: "edition", groupId: edition.groupId, day: isToday ? "" : day.day, timeZone: phoneZone(), action: "read" });
    for (const i of issues) {
      const id = String(i.emailId || i.id || "");
      if (id) setReadLocally(id, true, String(i.threadId || ""));
    }
    screen.extras.clear();
    if (r?.edition) {
      const keepPrev = day.data?.prevDay;
      day.data = { ...r.edition, prevDay: r.edition.prevDay ?? keepPrev };
      if (isToday) adoptLeads(day.data);
    }
  } catch {
    issues.forEach((i, n) => (i.unread = before[n]));
    toast("Could not mark the edition read. Try again.", true);
  }
  paintUnlessSheet();
}

export async function loadOlderEdition(): Promise<void> {
  if (edition.olderBusy || edition.olderDone || !edition.today) return;
  const last = edition.older.at(-1) || edition.today;
  const prev = String(last.data?.prevDay || "");
  if (!prev) {
    edition.olderDone = true;
    return;
  }
  edition.olderBusy = true;
  edition.olderError = "";
  try {
    const r = await hub.runCommand({ type: "edition", groupId: edition.groupId, day: prev, timeZone: phoneZone() });
    const data = r?.edition || r || {};
    edition.older.push({ day: String(data.day || prev), data, busy: false, error: "" });
    // A named earlier day that does not go back in time ends the chain.
    if (!data.prevDay || String(data.prevDay) >= String(data.day || prev)) edition.olderDone = true;
  } catch {
    edition.olderError = "Could not load earlier editions.";
  } finally {
    edition.olderBusy = false;
  }
  paintUnlessSheet();
}

function issueView(i: any): HTMLElement {
  const id = String(i?.emailId || i?.id || "");
  return h(
    "li",
    { class: i?.unread ? "issue unread" : "issue read", "data-id": id, action: "edition-open:" + id },
    h("div", { class: "sender", text: decodeEntities(String(i?.sender || i?.senderName || "")) }),
    h("div", { class: "subject", text: decodeEntities(String(i?.subject || i?.title || "")) }),
    i?.summary || i?.snippet || i?.preview ? h("div", { class: "snippet", text: decodeEntities(String(i.summary || i.snippet || i.preview)) }) : null,
  );
}

function leadView(lead: any, issues: any[], pictured: boolean): HTMLElement {
  const id = String(lead.issueId);
  const issue = issues.find((i) => String(i?.emailId || i?.id) === id) || {};
  const body = lead.body?.status === "ok" ? lead.body : null;
  const picture = !pictured ? "" : edition.image.lead === id && edition.image.url ? edition.image.url : dataImage(body?.imageDataUrl);
  const paragraphs: any[] = body && Array.isArray(body.paragraphs) ? body.paragraphs : [issue.summary || issue.preview || issue.snippet].filter(Boolean);
  return h(
    "article",
    { class: "lead", "data-id": id, action: "edition-open:" + id },
    lead.kicker ? h("p", { class: "quiet kicker", text: decodeEntities(String(lead.kicker)) }) : null,
    picture ? h("img", { class: "lead-picture", src: picture, alt: "" }) : null,
    issue.subject ? h("h4", { class: "subject", text: decodeEntities(String(issue.subject)) }) : null,
    issue.senderName || issue.senderEmail ? h("p", { class: "quiet sender", text: decodeEntities(String(issue.senderName || issue.senderEmail)) }) : null,
    paragraphs.slice(0, 6).map((p: any) => h("p", { class: "para", text: decodeEntities(String(p)) })),
  );
}

function editionDayView(d: EditionDay, isToday: boolean): HTMLElement {
  const leads = isToday ? leadsOf(d.data) : [];
  const issues = editionIssues(d.data);
  const pictured = String(pictureLead(d.data)?.issueId ?? "");
  return h(
    "section",
    { class: "edition-day", "data-day": d.day },
    h("div", { class: "edition-head" }, h("h3", { text: d.day || "Today" }), h("button", { class: "mark-read", action: isToday ? "edition-read" : "edition-read-day:" + d.day, text: isToday ? "Mark all read" : "Mark read" })),
    isToday && d.data?.aiStatus === "pending" ? h("p", { class: "quiet pending", text: "Kestiva is still writing the summaries…" }) : null,
    leads.map((l) => leadView(l, issues, String(l.issueId) === pictured)),
    h("ul", { class: "issues" }, issues.map(issueView)),
  );
}

export function editionView(group: any): Child {
  if (edition.groupId !== (group.id ?? 0) || (!edition.today && !edition.busy && !edition.error)) queueMicrotask(() => void loadEdition());
  const switcher = h("div", { class: "view-switch" }, h("button", { class: "on", text: "Edition" }), h("button", { action: "feed-list", text: "List" }));
  if (edition.error && !edition.today) return [switcher, h("p", { class: "error", text: edition.error }, h("button", { action: "edition-retry", text: "Try again" }))];
  if (!edition.today) return [switcher, h("div", { class: "spinner" })];
  return [
    switcher,
    editionDayView(edition.today, true),
    edition.older.map((d) => editionDayView(d, false)),
    edition.olderError ? h("p", { class: "error", text: edition.olderError }, h("button", { action: "edition-older", text: "Try again" })) : null,
    !edition.olderDone && !edition.olderError ? h("div", { class: "more-rows", "data-more": "edition" }, h("div", { class: "spinner" })) : null,
  ];
}

// New mail: today's edition is read again, at most once a second.
export function editionAfterSnapshot(): void {
  const group = currentGroup();
  if (feedOrTrailView(group, pickedTab(group)) !== "edition" || !edition.today) return;
  if (edition.busy) {
    edition.again = true;
    return;
  }
  const wait = Math.max(0, 1000 - (Date.now() - edition.lastSnapshotRead));
  setTimeout(() => {
    edition.lastSnapshotRead = Date.now();
    void loadEdition();
  }, wait);
}

// Receipts.
const receipts = {
  groupId: -1,
  month: "",
  kind: "",
  data: null as any,
  shown: 300,
  error: "",
  busy: false,
  stale: false,
  csvBusy: false,
  csv: new Map<string, File>(),
  ready: null as File | null,
  flight: 0,
};
const KINDS = [
  ["", "All"],
  ["receipt", "Receipts"],
  ["invoice", "Invoices"],
  ["order", "Orders"],
];

export function receiptsFileName(month: string, kind: string): string {
  return `receipts-${month}${kind ? `-${kind}s` : ""}.csv`;
}
export function moneyText(minor: number, currency: string): string {
  const v = (Number(minor) || 0) / 100;
  try {
    return new Intl.NumberFormat(undefined, { style: "currency", currency: currency || "USD" }).format(v);
  } catch {
    return `${currency} ${v.toFixed(2)}`;
  }
}
export function totalsText(summary: any): string {
  const spent = summary?.spentByCurrency && typeof summary.spentByCurrency === "object" ? summary.spentByCurrency : {};
  const parts = Object.entries(spent).map(([c, m]) => moneyText(Number(m), c));
  const head = `${String(summary?.month || "")}: ${parts.length ? parts.join(", ") : "nothing"} spent`;
  return head + ` · ${Number(summary?.receiptCount) || 0} receipts`;
}

async function loadReceipts(month = receipts.month): Promise<void> {
  const group = currentGroup();
  const gid = group.id ?? 0;
  if (receipts.groupId !== gid) Object.assign(receipts, { groupId: gid, month: "", data: null, shown: 300, error: "" });
  receipts.month = month;
  const flight = ++receipts.flight;
  receipts.busy = true;
  paintUnlessSheet();
  try {
    const r = await hub.runCommand({ type: "receipts_month", groupId: gid, month, timeZone: phoneZone() });
    if (flight !== receipts.flight) return;
    receipts.data = { items: Array.isArray(r?.items) ? r.items : [], summary: r?.summary || {} };
    receipts.error = "";
    receipts.stale = false;
  } catch {
    if (flight === receipts.flight && !receipts.data) receipts.error = "Could not load the receipts for this month.";
  } finally {
    if (flight === receipts.flight) receipts.busy = false;
  }
  paintUnlessSheet();
}

export function receiptsView(group: any): Child {
  if (receipts.groupId !== (group.id ?? 0) || receipts.stale || (!receipts.data && !receipts.busy && !receipts.error)) {
    receipts.stale = false;
    queueMicrotask(() => void loadReceipts(receipts.groupId === (group.id ?? 0) ? receipts.month : ""));
  }
  const switcher = h("div", { class: "view-switch" }, h("button", { class: "on", text: "Receipts" }), h("button", { action: "pt-list", text: "List" }));
  if (!receipts.data) return [switcher, receipts.error ? h("p", { class: "error", text: receipts.error }, h("button", { action: "receipts-retry", text: "Try again" })) : h("div", { class: "spinner" })];
  const s = receipts.data.summary || {};
  const items = receipts.data.items.filter((i: any) => !receipts.kind || i?.kind === receipts.kind);
  return [
    switcher,
    h(
      "div",
      { class: "receipts-head" },
      s.prevMonth ? h("button", { class: "prev", action: "receipts-month:" + String(s.prevMonth), text: "‹" }) : null,
      h("h3", { class: "month", text: String(s.month || receipts.month || "") }),
      s.nextMonth ? h("button", { class: "next", action: "receipts-month:" + String(s.nextMonth), text: "›" }) : null,
    ),
    h("p", { class: "totals", text: totalsText(s) }),
    h("div", { class: "kinds" }, KINDS.map(([k, label]) => h("button", { class: receipts.kind === k ? "kind on" : "kind", "data-kind": k, action: "receipts-kind:" + k, text: label }))),
    h("div", { class: "receipt-actions" }, h("button", { action: "receipts-copy", text: "Copy totals" }), h("button", { class: "share-csv", action: "receipts-csv", disabled: receipts.csvBusy, text: "Share CSV" })),
    h(
      "ul",
      { class: "receipts" },
      items.slice(0, receipts.shown).map((i: any) =>
        h(
          "li",
          { class: "receipt", "data-id": String(i?.emailId || ""), action: "edition-open:" + String(i?.emailId || "") },
          h("span", { class: "vendor", text: decodeEntities(String(i?.vendor || i?.senderName || "")) }),
          h("span", { class: "amount", text: i?.amountMinor !== undefined && i?.amountMinor !== null ? moneyText(Number(i.amountMinor), String(i.currency || "")) : "" }),
          h("span", { class: "quiet date", text: String(i?.date || "") }),
        ),
      ),
    ),
    items.length > receipts.shown ? h("button", { class: "more", action: "receipts-more", text: "More" }) : null,
  ];
}

async function shareCSV(): Promise<void> {
  const kept = receipts.ready;
  if (kept) {
    receipts.ready = null;
    return void shareFile(kept);
  }
  const month = String(receipts.data?.summary?.month || receipts.month || "");
  const key = `${receipts.groupId}|${month}|${receipts.kind}`;
  let file = receipts.csv.get(key) || null;
  if (!file) {
    receipts.csvBusy = true;
    paintUnlessSheet();
    try {
      const r = await hub.runCommand({ type: "receipts_csv", groupId: receipts.groupId, month, kind: receipts.kind, timeZone: phoneZone() });
      file = new File([String(r?.csv || "")], receiptsFileName(month, receipts.kind), { type: "text/csv" });
      receipts.csv.set(key, file);
    } catch {
      receipts.csvBusy = false;
      paintUnlessSheet();
      return toast("Could not get the CSV", true);
    }
    receipts.csvBusy = false;
    paintUnlessSheet();
  }
  await shareFile(file);
}

async function shareFile(f: File): Promise<void> {
  const nav = navigator as any;
  if (typeof nav.share === "function" && (typeof nav.canShare !== "function" || nav.canShare({ files: [f] }))) {
    try {
      return await nav.share({ files: [f], title: f.name });
    } catch (e) {
      const name = (e as Error)?.name;
      if (name === "AbortError") return;
      if (name === "NotAllowedError") {
        // Sharing outside a tap is refused: the next tap shares the kept file.
        receipts.ready = f;
        return toast("The CSV is ready. Tap Share CSV again.");
      }
    }
  }
  downloadFile(f);
}

let receiptsReadAt = 0;
export function receiptsAfterSnapshot(): void {
  if (!receipts.data) return;
  const group = currentGroup();
  const visible = feedOrTrailView(group, pickedTab(group)) === "receipts" && !screen.sheet && !state.menu && !state.reader && document.visibilityState === "visible";
  if (!visible) {
    receipts.stale = true;
    return;
  }
  if (receipts.busy) return;
  const wait = Math.max(0, 1000 - (Date.now() - receiptsReadAt));
  setTimeout(() => {
    receiptsReadAt = Date.now();
    void loadReceipts();
  }, wait);
}

// What the edition or the receipts say of a mail they name, for opening it
// when no list holds it.
export function sourceOf(id: string): any {
  const issue = edition.today ? [edition.today, ...edition.older].flatMap((d) => editionIssues(d.data)).find((i) => String(i?.emailId || i?.id) === id) : null;
  const receipt = (receipts.data?.items || []).find((i: any) => String(i?.emailId) === id);
  return issue || receipt || null;
}

async function copyTotals(): Promise<void> {
  const text = totalsText(receipts.data?.summary || {});
  try {
    await navigator.clipboard.writeText(text);
    toast("Totals copied");
  } catch {
    toast("Kestiva cannot copy here.", true);
  }
}

// The taps on this module's screens (the boot file hands over the actions it owns).
export function onAction(action: string): boolean {
  switch (action) {
    case "edition-retry":
      void loadEdition();
      return true;
    case "edition-older":
      edition.olderError = "";
      void loadOlderEdition();
      return true;
    case "edition-read":
      void markEditionRead(edition.today, true);
      return true;
    case "receipts-retry":
      receipts.error = "";
      void loadReceipts();
      return true;
    case "receipts-more":
      receipts.shown += 300;
      paint();
      return true;
    case "receipts-copy":
      void copyTotals();
      return true;
    case "receipts-csv":
      void shareCSV();
      return true;
    default:
      if (action.startsWith("edition-read-day:")) void markEditionRead(edition.older.find((d) => d.day === action.slice(17)) || null, false);
      else if (action.startsWith("edition-open:")) nav.openAnyRow(action.slice(13));
      else if (action.startsWith("receipts-kind:")) {
        receipts.kind = action.slice(14);
        paint();
      } else if (action.startsWith("receipts-month:")) void loadReceipts(action.slice(15));
      else return false;
      return true;
  }
}
