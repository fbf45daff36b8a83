// The feed tab's daily edition and the receipts month: which of the two
// views is open, the day or month it shows, and what the back end answered.
import { signal } from "@preact/signals";
import { call } from "../api";
import { on } from "../events";
import { currentGroupId } from "./accounts";
import { type WordedError, worded } from "../logic/errorwords";

export interface EditionIssue {
  id: string;
  threadId?: string;
  subject: string;
  preview: string;
  senderName?: string;
  senderEmail: string;
  ts: number;
  unread: boolean;
  threadCount?: number;
  summary?: string;
}

export interface EditionGroup {
  key: string;
  name: string;
  senderEmail: string;
  count: number;
  unread: number;
  issues: EditionIssue[];
  openRate?: number;
  inBrief?: boolean;
}

export interface EditionLead {
  issueId: string;
  senderKey: string;
  openRate: number;
  samples: number;
  kicker: string;
  source: string;
}

export interface EditionTopic {
  key: string;
  title: string;
  issueIds: string[];
}

export interface FeedEdition {
  groupId: number;
  day: string;
  timeZone: string;
  isToday: boolean;
  issues: number;
  messages: number;
  unread: number;
  senders: number;
  truncated?: boolean;
  previousUnread: number;
  prevDay?: string;
  nextDay?: string;
  mode: string;
  groups: EditionGroup[];
  topics?: EditionTopic[];
  brief?: string;
  aiStatus?: string;
  leads?: EditionLead[];
  earlier?: EditionGroup[];
  earlierUnread?: number;
}

export interface EditionLeadBody {
  emailId: string;
  paragraphs: string[];
  words: number;
  readMinutes: number;
  imageDataUrl?: string;
  status: string;
}

export const editionOpen = signal(false);
export const leadBodies = signal<Record<string, EditionLeadBody>>({});
export const edition = signal<FeedEdition | null>(null);
export const editionDay = signal("");
export const editionError = signal<WordedError | null>(null);

function zone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone ?? "";
}

export async function loadEdition(day = editionDay.value): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  editionDay.value = day;
  try {
    const e = await call<FeedEdition>("services.EmailService.GetFeedEdition", group, null, [], day, zone());
    edition.value = e;
    editionError.value = null;
    for (const l of e?.leads ?? []) void loadLeadBody(l.issueId);
    if (e?.aiStatus === "pending") scheduleAIRefresh(e, 15);
  } catch (e) {
    editionError.value = worded(e, "Kestiva couldn't make the edition.");
  }
}

// While the AI is pending the page asks the hub again: at most four times
// an edition, 15 s or the hub's retryAfter apart, stopping on any other
// status; new outputs rebuild the edition.
export interface EditionAIRefresh {
  status: string;
  fresh: boolean;
  retryAfter?: number;
}
const aiAsks = new Map<string, number>();
let aiTimer: ReturnType<typeof setTimeout> | null = null;

function scheduleAIRefresh(e: FeedEdition, afterSeconds: number): void {
  const key = `${e.groupId}|${e.day}|${e.timeZone}`;
  const asked = aiAsks.get(key) ?? 0;
  if (asked >= 4 || aiTimer !== null) return;
  aiTimer = setTimeout(() => {
    aiTimer = null;
    const now = edition.value;
    if (!editionOpen.value || !now || `${now.groupId}|${now.day}|${now.timeZone}` !== key) return;
    aiAsks.set(key, asked + 1);
    void call<EditionAIRefresh>("services.EmailService.RefreshFeedEditionAI", now.groupId, null, [], now.isToday ? "" : now.day, zone())
      .then((r) => {
        if (r?.fresh) {
          void loadEdition(editionDay.value);
        } else if (r?.status === "pending") {
          scheduleAIRefresh(now, Math.max(15, r.retryAfter ?? 0));
        }
      })
      .catch(() => {});
  }, afterSeconds * 1000);
}

// The user opened an issue shown with AI help; failures are ignored.
export function recordEditionOpen(issue: EditionIssue, topic: string): void {
  const e = edition.value;
  if (!e) return;
  const kind = e.mode === "topic" ? "edition.topics" : issue.summary ? "edition.summary" : "";
  if (!kind) return;
  void call("services.EmailAskService.RecordEditionOpen", e.groupId, issue.id, issue.senderEmail, kind, topic, e.day).catch(() => {});
}

async function loadLeadBody(id: string): Promise<void> {
  if (leadBodies.value[id]?.status === "ok") return;
  try {
    const b = await call<EditionLeadBody>("services.EmailService.GetEditionLeadBody", id, 900);
    if (b) leadBodies.value = { ...leadBodies.value, [id]: b };
  } catch {
    // The lead keeps its preview.
  }
}

export function openEdition(): void {
  editionOpen.value = true;
  void loadEdition("");
}

export function closeEdition(): void {
  editionOpen.value = false;
}

export async function markEditionRead(): Promise<void> {
  const e = edition.value;
  if (!e) return;
  try {
    await call<string[]>("services.EmailService.MarkFeedEditionRead", e.groupId, null, [], e.isToday ? "" : e.day, zone());
    await loadEdition(editionDay.value);
  } catch (err) {
    editionError.value = worded(err, "Kestiva couldn't mark the edition read.");
  }
}

// ---- Receipts.

export interface ReceiptItem {
  key: string;
  accountId: number;
  kind: string;
  vendor: string;
  date: string;
  amountMinor?: number;
  currency: string;
  status: string;
  emailId: string;
  messageId: string;
}

export interface ReceiptCoverage {
  state: string;
  reason: string;
  earliestCompleteMonth?: string;
}

export interface ReceiptSummary {
  month: string;
  spentByCurrency: Record<string, number>;
  refundedByCurrency: Record<string, number>;
  dueByCurrency: Record<string, number>;
  nextDue?: string;
  nextDueVendor?: string;
  nextDelivery?: string;
  nextDeliveryVendor?: string;
  prevMonth?: string;
  nextMonth?: string;
  lastMonth?: string;
  lastMonthSpentByCurrency?: Record<string, number>;
  coverage: ReceiptCoverage;
  topVendors: { vendor: string; currency: string; amountMinor: number }[];
}

export const receiptsOpen = signal(false);
export const receiptMonth = signal("");
export const receiptKind = signal("");
export const receipts = signal<ReceiptItem[]>([]);
export const receiptSummary = signal<ReceiptSummary | null>(null);
export const receiptsError = signal<WordedError | null>(null);
export const receiptsNotice = signal<string | null>(null);

export async function loadReceipts(month = receiptMonth.value, kind = receiptKind.value): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  receiptMonth.value = month;
  receiptKind.value = kind;
  try {
    const [items, summary] = await Promise.all([
      call<ReceiptItem[]>("services.EmailService.ListReceiptsForMonth", group, null, [], month, kind),
      call<ReceiptSummary>("services.EmailService.ReceiptMonthSummary", group, null, [], month),
    ]);
    receipts.value = Array.isArray(items) ? items : [];
    receiptSummary.value = summary;
    if (!month && summary?.month) receiptMonth.value = summary.month;
    receiptsError.value = null;
  } catch (e) {
    receiptsError.value = worded(e, "Kestiva couldn't read the receipts.");
  }
}

export function openReceipts(): void {
  receiptsOpen.value = true;
  receiptsNotice.value = null;
  void loadReceipts("", receiptKind.value);
}

export function closeReceipts(): void {
  receiptsOpen.value = false;
}

export async function saveReceiptsCSV(): Promise<void> {
  const group = currentGroupId.value;
  if (group === null) return;
  try {
    const path = await call<string>("services.EmailService.SaveReceiptsCSV", group, null, [], receiptMonth.value, receiptKind.value);
    receiptsNotice.value = path ? `Saved to ${path}` : null;
  } catch (e) {
    receiptsError.value = worded(e, "Kestiva couldn't save the receipts.");
  }
}

on("receipts:changed", () => {
  if (receiptsOpen.value) void loadReceipts();
});
