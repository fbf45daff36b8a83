// The composer's rules that need no window: draft keys and records, subjects
// of answers, the autosave timing, scheduled times and send states.
import { dedupeRecipients } from "./recipients";

export type ComposeMode = "compose" | "reply" | "reply-all" | "forward";

// A file to attach: picked or dropped (path), or a part carried from a
// stored message.
export interface ComposeAttachment {
  name: string;
  size: number;
  path?: string;
  sourceEmailId?: string;
  partNum?: string;
}

export interface ComposeFields {
  draftId: string;
  mode: ComposeMode;
  parentId: string;
  accountId: number;
  groupId: number;
  to: string[];
  cc: string[];
  bcc: string[];
  subject: string;
  bodyHtml: string;
  bodyText: string;
  attachments: ComposeAttachment[];
  sendAt: string;
}

// The draft row as the back end stores and returns it.
export interface DraftRecord {
  id: string;
  account_id: number;
  group_id: number;
  mode: string;
  parent_email_id: string;
  to_addrs: string;
  cc_addrs: string;
  bcc_addrs: string;
  subject: string;
  body: string;
  body_html: string;
  message_id: string;
  attachments: string;
  send_at: string;
  updated_at?: string;
}

// One draft per answered message and mode, so reopening a reply resumes it;
// a new message gets a key of its own.
export function draftIdFor(mode: ComposeMode, parentId: string, uuid: () => string): string {
  return mode === "compose" || !parentId ? `compose:${uuid()}` : `reply:${parentId}:${mode}`;
}

// The blanks of the rule the mail is built with are the ASCII ones: a
// no-break space after "Re:" stays, as it stays in the mail that goes.
const answerPrefix = /^[\t\n\f\r ]*(?:re|fwd?|aw)[\t\n\f\r ]*:[\t\n\f\r ]*/i;
const asciiBlanks = /^[\t\n\v\f\r ]+|[\t\n\v\f\r ]+$/g;

// "Re: " or "Fwd: " once, in front of the subject without its earlier
// answer and forward prefixes: the subject the answer is sent with.
export function answerSubject(mode: ComposeMode, parentSubject: string): string {
  let s = (parentSubject ?? "").replace(/\r\n|\r|\n/g, " ").replace(/\u0000/g, "");
  while (answerPrefix.test(s)) s = s.replace(answerPrefix, "");
  s = s.replace(asciiBlanks, "");
  if (mode === "forward") return `Fwd: ${s}`;
  if (mode === "reply" || mode === "reply-all") return `Re: ${s}`;
  return s;
}

function textList(v: unknown): string[] {
  if (typeof v !== "string" || !v.trim()) return [];
  try {
    const got = JSON.parse(v);
    return Array.isArray(got) ? got.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

function attachmentList(v: unknown): ComposeAttachment[] {
  if (typeof v !== "string" || !v.trim()) return [];
  try {
    const got = JSON.parse(v);
    if (!Array.isArray(got)) return [];
    return got
      .filter(
        (a) =>
          a &&
          typeof a === "object" &&
          ((typeof a.path === "string" && a.path) ||
            (typeof a.sourceEmailId === "string" && a.sourceEmailId && typeof a.partNum === "string" && a.partNum)),
      )
      .map((a) =>
        a.path
          ? { name: String(a.name ?? ""), size: Number(a.size) || 0, path: a.path as string }
          : { name: String(a.name ?? ""), size: Number(a.size) || 0, sourceEmailId: a.sourceEmailId as string, partNum: a.partNum as string },
      );
  } catch {
    return [];
  }
}

const modes: ComposeMode[] = ["compose", "reply", "reply-all", "forward"];

export function fieldsFromDraft(d: Partial<DraftRecord>): ComposeFields {
  const mode = modes.includes(d.mode as ComposeMode) ? (d.mode as ComposeMode) : "compose";
  return {
    draftId: String(d.id ?? ""),
    mode,
    parentId: String(d.parent_email_id ?? ""),
    accountId: Number(d.account_id) || 0,
    groupId: Number(d.group_id) || 0,
    to: textList(d.to_addrs),
    cc: textList(d.cc_addrs),
    bcc: textList(d.bcc_addrs),
    subject: String(d.subject ?? ""),
    bodyHtml: String(d.body_html ?? ""),
    bodyText: String(d.body ?? ""),
    attachments: attachmentList(d.attachments),
    sendAt: String(d.send_at ?? ""),
  };
}

// A stored draft as the drafts lists show it: its fields, and the
// Message-ID that its copy in the server's Drafts folder carries once it
// was kept there.
export interface StoredDraft extends ComposeFields {
  messageId: string;
}

export function storedDraft(d: Partial<DraftRecord>): StoredDraft {
  return { ...fieldsFromDraft(d), messageId: String(d.message_id ?? "") };
}

const bareMessageId = (id: string) => id.trim().replace(/^<|>$/g, "").toLowerCase();

// The stored drafts that a Drafts folder's rows do not show already as
// their copies on the server: with them the folder's list shows every
// draft that the Drafts count counts, each once.
export function draftsNotListed(drafts: StoredDraft[], rows: { message_id?: string | null }[]): StoredDraft[] {
  const listed = new Set(rows.map((r) => bareMessageId(r.message_id ?? "")).filter((id) => id));
  return drafts.filter((d) => !d.messageId || !listed.has(bareMessageId(d.messageId)));
}

// The draft row for a save. Only picked files are kept with a draft (their
// paths stay valid); parts carried from a stored message are the answer's
// own and come back with it. The send time is left to ScheduleSend: an
// autosave never changes it.
export function draftFromFields(f: ComposeFields): DraftRecord {
  return {
    id: f.draftId,
    account_id: f.accountId,
    group_id: f.groupId,
    mode: f.mode,
    parent_email_id: f.parentId,
    to_addrs: JSON.stringify(f.to),
    cc_addrs: JSON.stringify(f.cc),
    bcc_addrs: JSON.stringify(f.bcc),
    subject: f.subject,
    body: f.bodyText,
    body_html: f.bodyHtml,
    message_id: "",
    attachments: JSON.stringify(
      f.attachments
        .filter((a) => a.path || (a.sourceEmailId && a.partNum))
        .map((a) =>
          a.path
            ? { name: a.name, size: a.size, path: a.path }
            : { name: a.name, size: a.size, sourceEmailId: a.sourceEmailId, partNum: a.partNum },
        ),
    ),
    send_at: "",
  };
}

// The forwarded message's own files, carried along as parts of the stored
// message (the back end fetches them when the forward is sent); inline
// pictures of its text travel with the quote instead.
export function carriedAttachments(parentId: string, parts: { filename: string; partNum: string; size: number }[]): ComposeAttachment[] {
  return parts.map((p) => ({ name: p.filename || "attachment", size: p.size, sourceEmailId: parentId, partNum: p.partNum }));
}

// Nothing worth keeping: no text, no recipient, no file. A forward's carried
// files alone are not worth a draft: they come back with the next forward.
export function isBlank(f: ComposeFields, initialSubject = ""): boolean {
  return (
    !f.bodyText.trim() &&
    !f.to.length &&
    !f.cc.length &&
    !f.bcc.length &&
    !f.attachments.some((a) => a.path) &&
    (f.subject.trim() === "" || f.subject === initialSubject)
  );
}

export interface SendAttachmentRef {
  path?: string;
  sourceEmailId?: string;
  partNum?: string;
  filename?: string;
}

function attachmentRefs(list: ComposeAttachment[]): SendAttachmentRef[] {
  return list.map((a) =>
    a.path
      ? { path: a.path, filename: a.name }
      : { sourceEmailId: a.sourceEmailId, partNum: a.partNum, filename: a.name },
  );
}

// The request for SendCompose or SendReply. Empty lists and an empty HTML
// body are left out, as the back end reads them. The draft's id goes along:
// a send the user cancels comes back to Drafts under it.
export function sendRequest(f: ComposeFields): { method: "SendCompose" | "SendReply"; request: Record<string, unknown> } {
  const common: Record<string, unknown> = { body: f.bodyText };
  if (f.draftId) common.draftId = f.draftId;
  if (f.bodyHtml) common.bodyHtml = f.bodyHtml;
  const to = dedupeRecipients(f.to);
  const cc = dedupeRecipients(f.cc);
  const bcc = dedupeRecipients(f.bcc);
  if (to.length) common.to = to;
  if (cc.length) common.cc = cc;
  if (bcc.length) common.bcc = bcc;
  if (f.attachments.length) common.attachments = attachmentRefs(f.attachments);
  if (f.mode === "compose" || !f.parentId) {
    return { method: "SendCompose", request: { accountId: f.accountId, subject: f.subject, ...common } };
  }
  return { method: "SendReply", request: { parentEmailId: f.parentId, mode: f.mode, ...common } };
}

// Autosave: a change waits for a pause in typing; a save is never started
// while another is running, and a change made during one is saved after it.
// The clock is passed in, so the timing is tested without waiting.
export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export class Autosaver {
  private timer: unknown = null;
  private dirty = false;
  private running: Promise<void> | null = null;

  constructor(
    private readonly save: () => Promise<void>,
    private readonly delayMs: number,
    private readonly timers: Timers = realTimers,
    private readonly onError: (e: unknown) => void = () => {},
  ) {}

  // A change happened: the save waits for the next pause.
  changed(): void {
    this.dirty = true;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      void this.run();
    }, this.delayMs);
  }

  get pending(): boolean {
    return this.dirty || this.running !== null;
  }

  // Saves what is waiting now (closing the composer, sending) and resolves
  // once nothing is left unsaved.
  async flush(): Promise<void> {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    while (this.running || this.dirty) {
      if (this.running) await this.running;
      else await this.run();
    }
  }

  // Drops a waiting save (the draft was sent or discarded).
  cancel(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.dirty = false;
  }

  private async run(): Promise<void> {
    if (this.running) {
      // The running save finishes first; the change stays dirty and is
      // saved by the loop below.
      return this.running;
    }
    if (!this.dirty) return;
    this.running = (async () => {
      while (this.dirty) {
        this.dirty = false;
        try {
          await this.save();
        } catch (e) {
          this.onError(e);
          break;
        }
      }
    })();
    try {
      await this.running;
    } finally {
      this.running = null;
    }
  }
}

// The time picker's value ("YYYY-MM-DDTHH:MM" in local time) as the RFC 3339
// UTC text the back end stores; null when it is not a time.
export function localInputToRFC3339(value: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(value.trim());
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], 0, 0);
  if (Number.isNaN(d.getTime()) || d.getMonth() !== +m[2] - 1 || d.getDate() !== +m[3]) return null;
  return d.toISOString().replace(/\.\d{3}Z$/, "Z");
}

function pad(n: number): string {
  return String(n).padStart(2, "0");
}

export function toLocalInput(d: Date): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export interface SchedulePreset {
  label: string;
  at: Date;
}

// The usual choices: this evening (while it is still ahead), tomorrow
// morning, and next Monday morning.
export function schedulePresets(now: Date): SchedulePreset[] {
  const at = (days: number, hour: number) => {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days, hour, 0, 0, 0);
    return d;
  };
  const out: SchedulePreset[] = [];
  if (now.getHours() < 17) out.push({ label: "This evening", at: at(0, 18) });
  out.push({ label: "Tomorrow morning", at: at(1, 8) });
  const toMonday = ((8 - now.getDay()) % 7) || 7;
  out.push({ label: "Monday morning", at: at(toMonday, 8) });
  return out;
}

// A send time the user picks must lie ahead.
export function scheduleProblem(sendAt: string | null, now: Date): string | null {
  if (!sendAt) return "Choose a date and time.";
  if (Date.parse(sendAt) <= now.getTime()) return "Choose a time in the future.";
  return null;
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Where a field's drop-down list opens, in window coordinates (the list is
// placed over everything, so no scrolling box around the field cuts it):
// below the field when it fits there or there is more room below than
// above, else above it; no taller than that room, at least minWidth wide
// where the window allows, and moved left rather than past its right edge.
export interface FieldBox {
  top: number;
  bottom: number;
  left: number;
  right: number;
}
export interface ListPlace {
  above: boolean;
  maxHeight: number;
  left: number;
  width: number;
  // The list's top edge when below, its bottom edge's distance from the
  // window's bottom when above.
  top: number;
  bottom: number;
}
export function placeList(field: FieldBox, viewW: number, viewH: number, want: number, minWidth = 280, margin = 8): ListPlace {
  const gap = 2;
  const below = Math.floor(viewH - field.bottom - gap - margin);
  const over = Math.floor(field.top - gap - margin);
  const above = want > below && over > below;
  const width = Math.max(Math.min(Math.max(field.right - field.left, minWidth), viewW - 2 * margin), 0);
  const left = Math.max(margin, Math.min(field.left, viewW - margin - width));
  return {
    above,
    maxHeight: Math.max(above ? over : below, 0),
    left: Math.round(left),
    width: Math.round(width),
    top: Math.round(field.bottom + gap),
    bottom: Math.round(viewH - field.top + gap),
  };
}
